// SPDX-License-Identifier: MIT
// format.h -- printf conversions as the monitor reads and writes them: one
// parser, one fetch of a conversion's arguments by its length modifier, and
// one writer (with the monitor's %p), which the console, the trace file and
// the flight recorder share, so that they write the same text; and the
// address format itself.
#ifndef MONITOR_FORMAT_H
#define MONITOR_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cwchar>
#include <type_traits>

namespace monitor {

// An address as the monitor prints it: 2 * sizeof(void*) upper-case digits.
struct addr_text {
  char s[2 * sizeof(void *) + 1];
};
addr_text atext(const void *p);

// printf into a stream, %p written in the monitor's address format.
int format_vfprintf(FILE *f, const char *format, va_list args);
// The same into a buffer, as vsnprintf: the length of the whole text, which
// fits when it is less than size; -1 on a conversion error.
int format_vsnprintf(char *buf, std::size_t size, const char *format, va_list args);

// Characters of one conversion that the parser takes; a longer one is left
// to the C library's printf whole.
constexpr int conv_text_most = 39;

// One conversion of a format, taken apart.
struct conv_form {
  const char *start;     // its '%'
  const char *end;       // the format after its letter
  char conv;             // the conversion letter
  char size;             // length modifier: 0, 'H' (hh), 'h', 'l', 'q' (ll, q), 'L', 'j', 'z', 't'
  unsigned char stars;   // '*' fields (width, precision), each an int argument before the value
  bool star_prec;        // the precision is the last of them
  bool positional;       // it names its argument by position ("%1$d")
  bool plain;            // no flag, width or precision: "%d", "%lu", "%s"
  unsigned char size_at; // where its length modifier (or its letter) begins, from start
  signed char prec_at;   // where its '.' is, from start; -1: no precision
  int prec;              // the precision written in it; -1: none, or '*'
};

// Parses the conversion at the '%' at p; false when the format ends inside
// it, or when it is longer than conv_text_most characters.
bool parse_conv(const char *p, conv_form *s);

// What a conversion takes from the arguments, and how it is written.
enum : unsigned char {
  val_none,      // %%: nothing
  val_signed,    // an integer of its size, kept as long long
  val_unsigned,  // an unsigned integer of its size, kept as unsigned long long
  val_double,    // a double
  val_ldouble,   // a long double (L)
  val_pointer,   // a pointer, written in the address format (%p)
  val_string,    // a char string (%s)
  val_char,      // an int written as a character (%c)
  val_wchar,     // a wint_t (%lc, %C)
  val_wstring,   // a wide string (%ls, %S)
  val_count,     // %n: a pointer to the count, of its size
  val_errno,     // %m: nothing; the text of the host's errno
  val_other,     // an unknown letter: written as it stands
};
int conv_kind(const conv_form &s);

// A conversion's arguments, fetched.
union conv_value {
  long long i;
  unsigned long long u;
  double d;
  long double e;
  const void *p;
  const char *s;
  const wchar_t *ws;
  int c;
  std::wint_t wc;
};
struct conv_args {
  int star[2];   // its '*' fields, in order
  conv_value v;  // its value (none for val_none, val_errno, val_other)
};

// Takes the '*' fields and the value of a conversion of that kind from ap:
// an integer by its length modifier, narrowed as printf narrows hh and h.
// (Inline: a record kept in the ring is little more than these fetches.)
inline long long signed_arg(char size, va_list *ap) {
  switch (size) {
    case 'H': return static_cast<signed char>(va_arg(*ap, int));
    case 'h': return static_cast<short>(va_arg(*ap, int));
    case 'l': return va_arg(*ap, long);
    case 'q': case 'L': return va_arg(*ap, long long);
    case 'j': return va_arg(*ap, std::intmax_t);
    case 'z': return va_arg(*ap, std::make_signed_t<std::size_t>);
    case 't': return va_arg(*ap, std::ptrdiff_t);
    default: return va_arg(*ap, int);
  }
}

inline unsigned long long unsigned_arg(char size, va_list *ap) {
  switch (size) {
    case 'H': return static_cast<unsigned char>(va_arg(*ap, unsigned));
    case 'h': return static_cast<unsigned short>(va_arg(*ap, unsigned));
    case 'l': return va_arg(*ap, unsigned long);
    case 'q': case 'L': return va_arg(*ap, unsigned long long);
    case 'j': return va_arg(*ap, std::uintmax_t);
    case 'z': return va_arg(*ap, std::size_t);
    case 't': return static_cast<std::make_unsigned_t<std::ptrdiff_t>>(va_arg(*ap, std::ptrdiff_t));
    default: return va_arg(*ap, unsigned);
  }
}

inline void fetch_conv(const conv_form &s, int kind, va_list *ap, conv_args *a) {
  for (int i = 0; i < s.stars && i < 2; i++) a->star[i] = va_arg(*ap, int);
  switch (kind) {
    case val_signed: a->v.i = signed_arg(s.size, ap); break;
    case val_unsigned: a->v.u = unsigned_arg(s.size, ap); break;
    case val_double: a->v.d = va_arg(*ap, double); break;
    case val_ldouble: a->v.e = va_arg(*ap, long double); break;
    case val_pointer: case val_count: a->v.p = va_arg(*ap, void *); break;
    case val_string: a->v.s = va_arg(*ap, const char *); break;
    case val_char: a->v.c = va_arg(*ap, int); break;
    case val_wchar: a->v.wc = va_arg(*ap, std::wint_t); break;
    case val_wstring: a->v.ws = va_arg(*ap, const wchar_t *); break;
    default: break;
  }
}

// Where formatted text goes: a stream, or a buffer of `size` bytes.
struct sink {
  FILE *f;           // the stream; null: the buffer
  char *buf;         // the buffer, always NUL-terminated when size > 0
  std::size_t size;  // its size
  std::size_t len;   // characters produced so far, also those that did not fit
};

// Writes n characters of text; the count written, or -1.  (Inline for
// text that fits the buffer: a record is made of such pieces.)
int sink_text_rest(sink &s, const char *text, std::size_t n);
void copy_long_text(char *to, const char *from, std::size_t n);  // (memcpy, out of line)
// The first and the last k bytes of n (k <= n <= 2k), overlapping.
template <std::size_t k>
inline void copy_ends(char *to, const char *from, std::size_t n) {
  char head[k], tail[k];
  std::memcpy(head, from, k);
  std::memcpy(tail, from + n - k, k);
  std::memcpy(to, head, k);
  std::memcpy(to + n - k, tail, k);
}
// n bytes from `from` to `to` (apart): the short pieces a record is made of
// (a label, a literal, a number's digits) in a few moves of fixed size,
// each piece's first and last bytes overlapping, rather than a call.
inline void copy_text(char *to, const char *from, std::size_t n) {
  if (n > 64) {
    copy_long_text(to, from, n);
  } else if (n > 32) {
    copy_ends<32>(to, from, n);
  } else if (n >= 16) {
    copy_ends<16>(to, from, n);
  } else if (n >= 8) {
    copy_ends<8>(to, from, n);
  } else if (n >= 4) {
    copy_ends<4>(to, from, n);
  } else if (n) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}
inline int sink_text(sink &s, const char *text, std::size_t n) {
  if (s.f || s.len + n >= s.size) return sink_text_rest(s, text, n);
  copy_text(s.buf + s.len, text, n);
  s.len += n;
  s.buf[s.len] = '\0';
  return static_cast<int>(n);
}

// A plain integer conversion's digits ("%d", "%lu", "%x": c.plain, of kind
// val_signed or val_unsigned), written backwards from end: the first.
char *plain_integer_digits(const conv_form &c, const conv_value &v, char *end);
// Writes one conversion with its arguments, as printf would (%p in the
// address format, %m as the text of saved_errno, %n storing count); the
// count of characters written, or -1.
int put_conv(sink &s, const conv_form &c, int kind, const conv_args &a, int count,
             int saved_errno);

// A whole format with its arguments, conversion by conversion: what printf
// returns.  The format must parse whole (see format_parses).
int put_format(sink &s, const char *format, va_list args);

}  // namespace monitor

#endif  // MONITOR_FORMAT_H
