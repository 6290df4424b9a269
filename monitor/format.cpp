// format.cpp -- the address format, and printf with that format for %p:
// into a stream, or into a buffer for a trace record formatted once.
#include "monitor.h"
#include "format.h"

#include <cerrno>
#include <cstring>
#include <cwchar>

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

// ===== printf with the monitor's %p =====
// The same conversions go either into a stream or into a buffer (for a trace
// record that is formatted once and then written whole).

// Where formatted text goes: a stream, or a buffer of `size` bytes.
struct sink {
  FILE *f;           // the stream; null: the buffer
  char *buf;         // the buffer, always NUL-terminated when size > 0
  std::size_t size;  // its size
  std::size_t len;   // characters produced so far, also those that did not fit
};

// One conversion of a format, taken apart.
struct conversion {
  char text[40];      // the conversion as the C library is to see it
  char conv;          // the conversion letter
  char size;          // length modifier: 0, 'H' (hh), 'h', 'l', 'q' (ll), 'L', 'j', 'z', 't'
  int stars;          // '*' fields (width, precision) that take an int argument
  bool star_prec;     // the precision is one of them
  int size_at;        // where the length modifier (or the letter) begins in text
  int prec_at;        // where the precision begins in text; -1: none
  const char *end;    // the format after the conversion
};

// Parses the conversion that starts at the '%' at p; false when the format
// ends inside it or it is too long to copy.
static bool parse_conversion(const char *p, conversion *c) {
  const char *start = p++;
  c->stars = 0;
  c->star_prec = false;
  c->size = 0;
  c->prec_at = -1;
  while (*p && std::strchr("-+ #0'I", *p)) p++;
  if (*p == '*') c->stars++, p++;
  else while (*p >= '0' && *p <= '9') p++;
  if (*p == '.') {
    c->prec_at = static_cast<int>(p - start);
    p++;
    if (*p == '*') c->stars++, c->star_prec = true, p++;
    else while (*p >= '0' && *p <= '9') p++;
  }
  c->size_at = static_cast<int>(p - start);
  if (*p == 'h') c->size = (p[1] == 'h') ? (p += 2, 'H') : (p++, 'h');
  else if (*p == 'l') c->size = (p[1] == 'l') ? (p += 2, 'q') : (p++, 'l');
  else if (*p && std::strchr("qLjzZt", *p)) c->size = *p == 'Z' ? 'z' : *p, p++;
  if (!*p) return false;
  c->conv = *p++;
  std::size_t n = static_cast<std::size_t>(p - start);
  if (n >= sizeof c->text) return false;
  std::memcpy(c->text, start, n);
  c->text[n] = '\0';
  c->end = p;
  return true;
}

// True when the format has a %p conversion and no positional argument, so
// that its conversions must be written one by one.
static bool has_pointer_conversion(const char *format) {
  if (!std::strchr(format, 'p')) return false;  // the common case, found at once
  bool pointer = false;
  for (const char *p = std::strchr(format, '%'); p; p = std::strchr(p, '%')) {
    conversion c;
    if (!parse_conversion(p, &c)) return false;
    if (std::memchr(c.text, '$', std::strlen(c.text))) return false;
    if (c.conv == 'p') pointer = true;
    p = c.end;
  }
  return pointer;
}

// The buffer's free part: where the next character goes and the room there.
static char *free_at(const sink &s) { return s.len < s.size ? s.buf + s.len : nullptr; }
static std::size_t free_room(const sink &s) { return s.len < s.size ? s.size - s.len : 0; }

// Writes n characters of text; the count written, or -1.
static int emit(sink &s, const char *text, std::size_t n) {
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

template <class T>
static int put(sink &s, const conversion &c, const int star[2], T value) {
  int n;
  if (s.f) {
    if (c.stars == 0) return std::fprintf(s.f, c.text, value);
    if (c.stars == 1) return std::fprintf(s.f, c.text, star[0], value);
    return std::fprintf(s.f, c.text, star[0], star[1], value);
  }
  if (c.stars == 0) n = std::snprintf(free_at(s), free_room(s), c.text, value);
  else if (c.stars == 1) n = std::snprintf(free_at(s), free_room(s), c.text, star[0], value);
  else n = std::snprintf(free_at(s), free_room(s), c.text, star[0], star[1], value);
  if (n > 0) s.len += static_cast<std::size_t>(n);
  return n;
}

// The conversion as %s of a text: flags, width and (if keep_prec) the
// precision kept, the length modifier dropped.
static void as_text(conversion *c, bool keep_prec) {
  int end = !keep_prec && c->prec_at >= 0 ? c->prec_at : c->size_at;
  c->text[end] = 's';
  c->text[end + 1] = '\0';
  if (!keep_prec && c->star_prec) c->stars--;
}

// %p as the monitor writes addresses: flags and width kept, as a text.  The
// address always has all its digits, so a precision is dropped, and so is
// a length modifier (%lp, %zp, ...), which does not change what %p takes.
static int put_pointer(sink &s, conversion c, const int star[2], const void *p) {
  as_text(&c, false);
  return put(s, c, star, atext(p).s);
}

// %m as the C library writes it: the text for the host's errno, as %s would
// write it (width and precision too).
static int put_error(sink &s, conversion c, const int star[2], int saved_errno) {
  as_text(&c, true);
  return put(s, c, star, static_cast<const char *>(std::strerror(saved_errno)));
}

static void store_count(const conversion &c, va_list *args, int count) {
  switch (c.size) {
    case 'H': *va_arg(*args, signed char *) = static_cast<signed char>(count); break;
    case 'h': *va_arg(*args, short *) = static_cast<short>(count); break;
    case 'l': *va_arg(*args, long *) = count; break;
    case 'q': case 'L': *va_arg(*args, long long *) = count; break;
    case 'j': *va_arg(*args, std::intmax_t *) = count; break;
    case 'z': *va_arg(*args, std::size_t *) = static_cast<std::size_t>(count); break;
    case 't': *va_arg(*args, std::ptrdiff_t *) = count; break;
    default: *va_arg(*args, int *) = count; break;
  }
}

static int put_signed(sink &s, const conversion &c, const int star[2], va_list *args) {
  switch (c.size) {
    case 'l': return put(s, c, star, va_arg(*args, long));
    case 'q': case 'L': return put(s, c, star, va_arg(*args, long long));
    case 'j': return put(s, c, star, va_arg(*args, std::intmax_t));
    case 'z': return put(s, c, star, va_arg(*args, ssize_t));
    case 't': return put(s, c, star, va_arg(*args, std::ptrdiff_t));
    default: return put(s, c, star, va_arg(*args, int));
  }
}

static int put_unsigned(sink &s, const conversion &c, const int star[2], va_list *args) {
  switch (c.size) {
    case 'l': return put(s, c, star, va_arg(*args, unsigned long));
    case 'q': case 'L': return put(s, c, star, va_arg(*args, unsigned long long));
    case 'j': return put(s, c, star, va_arg(*args, std::uintmax_t));
    case 'z': return put(s, c, star, va_arg(*args, std::size_t));
    case 't': return put(s, c, star, va_arg(*args, std::ptrdiff_t));
    default: return put(s, c, star, va_arg(*args, unsigned));
  }
}

// Writes one conversion, taking its arguments; the result as fprintf's.
static int put_conversion(sink &s, const conversion &c, va_list *args, int count, int saved_errno) {
  int star[2] = {0, 0};
  for (int i = 0; i < c.stars; i++) star[i] = va_arg(*args, int);
  switch (c.conv) {
    case '%': return emit(s, "%", 1);
    case 'p': return put_pointer(s, c, star, va_arg(*args, void *));
    case 'd': case 'i': return put_signed(s, c, star, args);
    case 'o': case 'u': case 'x': case 'X': return put_unsigned(s, c, star, args);
    case 'c': case 'C':
      if (c.size == 'l' || c.conv == 'C') return put(s, c, star, va_arg(*args, std::wint_t));
      return put(s, c, star, va_arg(*args, int));
    case 's': case 'S':
      if (c.size == 'l' || c.conv == 'S') return put(s, c, star, va_arg(*args, const wchar_t *));
      return put(s, c, star, va_arg(*args, const char *));
    case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      if (c.size == 'L') return put(s, c, star, va_arg(*args, long double));
      return put(s, c, star, va_arg(*args, double));
    case 'n': store_count(c, args, count); return 0;
    case 'm': return put_error(s, c, star, saved_errno);
    default: return emit(s, c.text, std::strlen(c.text));
  }
}

// A format with %p, conversion by conversion.
static int put_format(sink &s, const char *format, va_list args) {
  int saved_errno = errno;
  va_list ap;
  va_copy(ap, args);
  int count = 0;
  bool failed = false;
  const char *p = format;
  while (*p) {
    const char *pct = std::strchr(p, '%');
    std::size_t lit = pct ? static_cast<std::size_t>(pct - p) : std::strlen(p);
    if (lit) {
      failed |= emit(s, p, lit) < 0;
      count += static_cast<int>(lit);
      p += lit;
      continue;
    }
    conversion c;
    parse_conversion(p, &c);  // checked whole by has_pointer_conversion
    int n = put_conversion(s, c, &ap, count, saved_errno);
    if (n < 0) failed = true;
    else count += n;
    p = c.end;
  }
  va_end(ap);
  return failed ? -1 : count;
}

int dbg_vfprintf(FILE *f, const char *format, va_list args) {
  if (!has_pointer_conversion(format)) return std::vfprintf(f, format, args);
  sink s = {f, nullptr, 0, 0};
  return put_format(s, format, args);
}

int dbg_vsnprintf(char *buf, std::size_t size, const char *format, va_list args) {
  if (!has_pointer_conversion(format)) return std::vsnprintf(buf, size, format, args);
  sink s = {nullptr, buf, size, 0};
  if (size) buf[0] = '\0';
  return put_format(s, format, args);
}

}  // namespace monitor
