// SPDX-License-Identifier: MIT
// format.cpp -- the address format, and printf with that format for %p: one
// parser of conversions, one fetch of their arguments and one writer, into a
// stream or into a buffer (a record formatted once, a record of the ring).
#include "format.h"

#include "monitor.h"

#include <cerrno>
#include <cstring>

#include <sys/types.h>

namespace monitor {

// ===== Address format =====

addr_text atext(const void *p) {
  static const char digits[] = "0123456789ABCDEF";
  addr_text t;
  std::uintptr_t v = reinterpret_cast<std::uintptr_t>(p);
  constexpr int n = 2 * sizeof(void *);
  for (int i = n - 1; i >= 0; i--, v >>= 4) t.s[i] = digits[v & 0xF];
  t.s[n] = '\0';
  return t;
}

// ===== Parsing a conversion =====

static bool is_flag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'' || c == 'I';
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// (Written out by hand, and inlined into the writer: a record costs little
// more than this parse.)
static inline bool parse_at(const char *p, conv_form *s) {
  const char *start = p++;
  s->start = start;
  s->stars = 0;
  s->star_prec = false;
  s->positional = false;
  s->size = 0;
  s->prec_at = -1;
  s->prec = -1;
  while (is_flag(*p) || is_digit(*p) || *p == '$') {  // flags, width, or an argument's position
    if (*p == '$') s->positional = true;
    p++;
  }
  if (*p == '*') {
    s->stars++, p++;
    while (is_digit(*p) || *p == '$') s->positional |= *p++ == '$';  // "*2$"
  }
  if (*p == '.') {
    s->prec_at = static_cast<signed char>(p - start < conv_text_most ? p - start : 0);
    p++;
    if (*p == '*') {
      s->stars++, s->star_prec = true, p++;
      while (is_digit(*p) || *p == '$') s->positional |= *p++ == '$';
    } else {
      s->prec = 0;
      for (; is_digit(*p); p++)
        if (s->prec < 100000) s->prec = s->prec * 10 + (*p - '0');
    }
  }
  s->size_at = static_cast<unsigned char>(p - start < conv_text_most ? p - start : 0);
  s->plain = p == start + 1;
  switch (*p) {
    case 'h': s->size = p[1] == 'h' ? (p += 2, 'H') : (p++, 'h'); break;
    case 'l': s->size = p[1] == 'l' ? (p += 2, 'q') : (p++, 'l'); break;
    case 'q': case 'L': case 'j': case 'z': case 't': s->size = *p++; break;
    case 'Z': s->size = 'z', p++; break;
    default: break;
  }
  if (!*p) return false;
  s->conv = *p++;
  s->end = p;
  return p - start <= conv_text_most;
}

bool parse_conv(const char *p, conv_form *s) { return parse_at(p, s); }

static inline int kind_of(const conv_form &s) {
  switch (s.conv) {
    case '%': return val_none;
    case 'd': case 'i': return val_signed;
    case 'o': case 'u': case 'x': case 'X': return val_unsigned;
    case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      return s.size == 'L' ? val_ldouble : val_double;
    case 'p': return val_pointer;
    case 's': return s.size == 'l' ? val_wstring : val_string;
    case 'S': return val_wstring;
    case 'c': return s.size == 'l' ? val_wchar : val_char;
    case 'C': return val_wchar;
    case 'n': return val_count;
    case 'm': return val_errno;
    default: return val_other;
  }
}

int conv_kind(const conv_form &s) { return kind_of(s); }

// ===== Writing =====

// The buffer's free part: where the next character goes and the room there.
static char *free_at(const sink &s) { return s.len < s.size ? s.buf + s.len : nullptr; }
static std::size_t free_room(const sink &s) { return s.len < s.size ? s.size - s.len : 0; }

void copy_long_text(char *to, const char *from, std::size_t n) { std::memcpy(to, from, n); }

int sink_text_rest(sink &s, const char *text, std::size_t n) {
  if (s.f) return std::fwrite(text, 1, n, s.f) == n ? static_cast<int>(n) : -1;
  std::size_t room = free_room(s);
  if (room) {
    std::size_t k = n < room - 1 ? n : room - 1;
    std::memcpy(s.buf + s.len, text, k);
    s.buf[s.len + k] = '\0';
  }
  s.len += n;
  return static_cast<int>(n);
}

// One value through the C library, with the conversion's text as it is to
// see it and the '*' fields that text has.
template <class T>
static int put(sink &s, const char *text, int stars, const int star[2], T value) {
  int n;
  if (s.f) {
    if (stars == 0) return std::fprintf(s.f, text, value);
    if (stars == 1) return std::fprintf(s.f, text, star[0], value);
    return std::fprintf(s.f, text, star[0], star[1], value);
  }
  if (stars == 0) n = std::snprintf(free_at(s), free_room(s), text, value);
  else if (stars == 1) n = std::snprintf(free_at(s), free_room(s), text, star[0], value);
  else n = std::snprintf(free_at(s), free_room(s), text, star[0], star[1], value);
  if (n > 0) s.len += static_cast<std::size_t>(n);
  return n;
}

// How a conversion's text is given to the C library.
enum : int {
  text_as_is,      // as the format has it
  text_widened,    // an integer's: its length modifier made ll (the value is a long long)
  text_as_string,  // %m's: a %s with the flags, width and precision kept
  text_address,    // %p's: a %s with the flags and width kept; the address has
                   // all its digits, so a precision goes, and so does a length
                   // modifier (%lp, %zp, ...), which does not change what %p takes
};

// The conversion's text in that form, into out; the '*' fields it keeps.
static int conv_text(const conv_form &c, int form, char (&out)[conv_text_most + 4]) {
  std::size_t n = form == text_as_is ? static_cast<std::size_t>(c.end - c.start)
                  : form == text_address && c.prec_at >= 0 ? static_cast<std::size_t>(c.prec_at)
                                                           : c.size_at;
  std::memcpy(out, c.start, n);
  if (form == text_widened) out[n++] = 'l', out[n++] = 'l', out[n++] = c.conv;
  if (form == text_as_string || form == text_address) out[n++] = 's';
  out[n] = '\0';
  return form == text_address && c.star_prec ? c.stars - 1 : c.stars;
}

// A plain integer conversion ("%d", "%lu", "%x"), written without the C
// library: into a buffer, backwards from end; the first character.  (Each
// base a loop of its own, so that no division is left in it.)
static char *digits_of(const conv_form &c, const conv_value &v, char *end) {
  static const char lower[] = "0123456789abcdef", upper[] = "0123456789ABCDEF";
  unsigned long long u = v.u;
  char *p = end;
  switch (c.conv) {
    case 'x': case 'X': {
      const char *digits = c.conv == 'X' ? upper : lower;
      do *--p = digits[u & 15];
      while ((u >>= 4) != 0);
      return p;
    }
    case 'o':
      do *--p = static_cast<char>('0' + (u & 7));
      while ((u >>= 3) != 0);
      return p;
    default: {
      bool minus = (c.conv == 'd' || c.conv == 'i') && v.i < 0;
      if (minus) u = 0 - u;
      static const char pairs[] =
          "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
          "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
          "8081828384858687888990919293949596979899";
      // Four digits a turn, their two pairs apart (one division of the
      // number a turn, not two); then the last one to four.  In 32 bits
      // once the number fits them.
      auto four = [&p](unsigned r) {  // r < 10000
        p -= 4;
        std::memcpy(p, pairs + 2 * (r / 100), 2);
        std::memcpy(p + 2, pairs + 2 * (r % 100), 2);
      };
      for (; u > 0xffffffffu; u /= 10000) four(static_cast<unsigned>(u % 10000));
      unsigned w = static_cast<unsigned>(u);
      for (; w >= 10000; w /= 10000) four(w % 10000);
      if (w >= 100) {
        p -= 2;
        std::memcpy(p, pairs + 2 * (w % 100), 2);
        w /= 100;
      }
      if (w >= 10) {
        p -= 2;
        std::memcpy(p, pairs + 2 * w, 2);
      } else {
        *--p = static_cast<char>('0' + w);
      }
      if (minus) *--p = '-';
      return p;
    }
  }
}

char *plain_integer_digits(const conv_form &c, const conv_value &v, char *end) {
  return digits_of(c, v, end);
}

static void store_count(const conv_form &c, void *at, int count) {
  switch (c.size) {
    case 'H': *static_cast<signed char *>(at) = static_cast<signed char>(count); break;
    case 'h': *static_cast<short *>(at) = static_cast<short>(count); break;
    case 'l': *static_cast<long *>(at) = count; break;
    case 'q': case 'L': *static_cast<long long *>(at) = count; break;
    case 'j': *static_cast<std::intmax_t *>(at) = count; break;
    case 'z': *static_cast<std::size_t *>(at) = static_cast<std::size_t>(count); break;
    case 't': *static_cast<std::ptrdiff_t *>(at) = count; break;
    default: *static_cast<int *>(at) = count; break;
  }
}

int put_conv(sink &s, const conv_form &c, int kind, const conv_args &a, int count,
             int saved_errno) {
  char text[conv_text_most + 4];
  const conv_value &v = a.v;
  switch (kind) {
    case val_none: return sink_text(s, "%", 1);
    case val_signed: case val_unsigned: {
      if (c.plain) {
        char buf[24];
        char *first = digits_of(c, v, buf + sizeof buf);
        return sink_text(s, first, static_cast<std::size_t>(buf + sizeof buf - first));
      }
      int stars = conv_text(c, text_widened, text);
      return kind == val_signed ? put(s, text, stars, a.star, v.i) : put(s, text, stars, a.star, v.u);
    }
    case val_string:
      if (c.plain && v.s) return sink_text(s, v.s, std::strlen(v.s));
      return put(s, text, conv_text(c, text_as_is, text), a.star, v.s);
    case val_char:
      if (c.plain) {
        char ch = static_cast<char>(static_cast<unsigned char>(v.c));
        return sink_text(s, &ch, 1);
      }
      return put(s, text, conv_text(c, text_as_is, text), a.star, v.c);
    case val_double: return put(s, text, conv_text(c, text_as_is, text), a.star, v.d);
    case val_ldouble: return put(s, text, conv_text(c, text_as_is, text), a.star, v.e);
    case val_wchar: return put(s, text, conv_text(c, text_as_is, text), a.star, v.wc);
    case val_wstring: return put(s, text, conv_text(c, text_as_is, text), a.star, v.ws);
    case val_pointer:
      return put(s, text, conv_text(c, text_address, text), a.star, atext(v.p).s);
    case val_errno:
      return put(s, text, conv_text(c, text_as_string, text), a.star,
                 static_cast<const char *>(std::strerror(saved_errno)));
    case val_count: store_count(c, const_cast<void *>(v.p), count); return 0;
    default: return sink_text(s, c.start, static_cast<std::size_t>(c.end - c.start));
  }
}

// The conversions that the writer makes without the C library: a format of
// only these is written faster here than by vsnprintf.
static bool written_here(const conv_form &c, int kind) {
  return kind == val_none || kind == val_pointer ||
         (c.plain && (kind == val_signed || kind == val_unsigned || kind == val_string ||
                      kind == val_char));
}

constexpr int not_here = -2;  // put_conversions: a conversion for the C library

// put_format; with here_only, not_here as soon as a conversion is not
// written_here (nothing taken from the arguments for it).
static int put_conversions(sink &s, const char *format, va_list args, bool here_only) {
  int saved_errno = errno;
  va_list ap;
  va_copy(ap, args);
  int count = 0;
  bool failed = false;
  for (const char *p = format;;) {
    const char *pct = strchrnul(p, '%');
    if (pct != p) {
      std::size_t lit = static_cast<std::size_t>(pct - p);
      failed |= sink_text(s, p, lit) < 0;
      count += static_cast<int>(lit);
    }
    if (!*pct) break;
    conv_form c;
    parse_at(pct, &c);  // the caller has checked that the format parses whole
    int kind = kind_of(c);
    if (here_only && (!written_here(c, kind) || c.positional)) {
      va_end(ap);
      return not_here;
    }
    conv_args a;
    fetch_conv(c, kind, &ap, &a);
    int n;
    if (c.plain && (kind == val_signed || kind == val_unsigned)) {  // the common case, inline
      char buf[24];
      char *first = digits_of(c, a.v, buf + sizeof buf);
      n = sink_text(s, first, static_cast<std::size_t>(buf + sizeof buf - first));
    } else {
      n = put_conv(s, c, kind, a, count, saved_errno);
    }
    if (n < 0) failed = true;
    else count += n;
    p = c.end;
  }
  va_end(ap);
  return failed ? -1 : count;
}

int put_format(sink &s, const char *format, va_list args) {
  return put_conversions(s, format, args, false);
}

// ===== printf with the monitor's %p =====

// True when the format has a %p conversion and no positional argument, and
// every conversion parses, so that its conversions must be written one by
// one; any other format goes to the C library whole.
static bool has_pointer_conversion(const char *format) {
  if (!std::strchr(format, 'p')) return false;  // the common case, found at once
  bool pointer = false;
  for (const char *p = std::strchr(format, '%'); p; p = std::strchr(p, '%')) {
    conv_form c;
    if (!parse_conv(p, &c) || c.positional) return false;
    if (c.conv == 'p') pointer = true;
    p = c.end;
  }
  return pointer;
}

int format_vfprintf(FILE *f, const char *format, va_list args) {
  if (!has_pointer_conversion(format)) return std::vfprintf(f, format, args);
  sink s = {f, nullptr, 0, 0};
  return put_format(s, format, args);
}

// A format of plain conversions only ("%d", "%s", "%p", ...), the common
// case of a trace record, is written here; the C library takes any other,
// unless it has a %p.
int format_vsnprintf(char *buf, std::size_t size, const char *format, va_list args) {
  sink s = {nullptr, buf, size, 0};
  if (size) buf[0] = '\0';
  int n = put_conversions(s, format, args, true);
  if (n != not_here) return n;
  if (!has_pointer_conversion(format)) return std::vsnprintf(buf, size, format, args);
  s.len = 0;
  if (size) buf[0] = '\0';
  return put_format(s, format, args);
}

}  // namespace monitor
