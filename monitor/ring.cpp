// ring.cpp -- the flight recorder: the last trace records kept in memory
// (in every trace mode, and alone in mode R), and their listing for RING and
// the crash report.
//
// A record costs far less here than formatted text would: the ring keeps the
// label, the format and the arguments it takes (strings copied), and formats
// them only when they are listed.  A record whose format the ring cannot keep
// that way (%n, %m, positional or wide arguments, or one too big for a slot)
// is formatted at once into its slot instead.  Either way a record is kept up
// to its first 255 characters, as the console would have shown it.
#include "monitor.h"

#include <cstring>
#include <cwchar>

#include <sys/mman.h>

// ===== Slots =====

constexpr std::size_t slot_bytes = 512;  // one record as kept, header included

enum : unsigned char {
  kept_text = 1,      // data holds the record's text
  kept_captured = 2,  // data holds label, format and arguments
};

struct slot {
  unsigned char kind;      // kept_text or kept_captured
  unsigned char label_len; // captured: bytes of the label (at most ring_text)
  std::uint16_t fmt_len;   // captured: bytes of the format; text: bytes of the text
  std::uint16_t args_at;   // captured: where the arguments begin in data
  std::uint16_t used;      // bytes of data in use
  char data[slot_bytes - 8];
};
static_assert(sizeof(slot) == slot_bytes, "a slot is one fixed block");

static slot *slots;          // the ring's storage, mapped when its size is set
static int ring_capacity;    // slots in the ring; 0: off
static std::size_t mapped;   // bytes mapped at slots
static unsigned long kept;   // records kept since the ring was last emptied

int ring_size() { return ring_capacity; }

bool ring_resize(int n) {
  if (n < 0 || n > ring_most) return false;
  std::size_t want = static_cast<std::size_t>(n) * sizeof(slot);
  if (want != mapped) {
    void *p = nullptr;
    if (want) {
      p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
               -1, 0);
      if (p == MAP_FAILED) return false;
    }
    if (slots) munmap(slots, mapped);
    slots = static_cast<slot *>(p);
    mapped = want;
  }
  ring_capacity = n;
  kept = 0;
  return true;
}

void ring_reset() {
  if (!ring_resize(ring_default)) ring_resize(0);
}

// ===== Conversions =====

// One conversion of a format, as the ring reads it.
struct spec {
  const char *start;  // its '%'
  const char *end;    // the format after it
  const char *mod;    // its length modifier, or its letter when it has none
  char conv;          // the conversion letter
  char size;          // 0, 'H' (hh), 'h', 'l', 'q' (ll), 'L', 'j', 'z', 't'
  int stars;          // '*' fields, each an int argument
  bool star_prec;     // the precision is one of them
  int prec;           // the precision written in the format; -1: none
};

static bool is_flag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'' || c == 'I';
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// False when the format ends inside the conversion at p.  (Written out by
// hand: a record in mode R costs little more than this parse.)
static bool read_spec(const char *p, spec *s) {
  s->start = p++;
  s->stars = 0;
  s->star_prec = false;
  s->size = 0;
  s->prec = -1;
  while (is_flag(*p)) p++;
  if (*p == '*') s->stars++, p++;
  else while (is_digit(*p)) p++;
  if (*p == '.') {
    p++;
    s->prec = 0;
    if (*p == '*') {
      s->stars++, s->star_prec = true, p++;
    } else {
      for (; is_digit(*p); p++)
        if (s->prec < 100000) s->prec = s->prec * 10 + (*p - '0');
    }
  }
  s->mod = p;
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
  return true;
}

// True when the conversion names its argument by position ("%1$d").
static bool positional(const spec &s) {
  for (const char *p = s.start; p < s.end; p++)
    if (*p == '$') return true;
  return false;
}

// Bytes of one conversion's text, widened (%d to %lld) and NUL-terminated.
constexpr std::size_t conv_max = 48;

// How the ring keeps a conversion's value.
enum : int {
  val_none,     // %%: nothing
  val_signed,   // a long long
  val_unsigned, // an unsigned long long
  val_double,   // a double
  val_ldouble,  // a long double
  val_pointer,  // a pointer, written in the address format
  val_string,   // the characters, copied
  val_char,     // an int
  val_other,    // the ring cannot keep it: the record is formatted at once
};

static int value_kind(const spec &s) {
  switch (s.conv) {
    case '%': return val_none;
    case 'd': case 'i': return val_signed;
    case 'o': case 'u': case 'x': case 'X': return val_unsigned;
    case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      return s.size == 'L' ? val_ldouble : val_double;
    case 'p': return val_pointer;
    case 's': return s.size == 'l' ? val_other : val_string;
    case 'c': return s.size == 'l' ? val_other : val_char;
    default: return val_other;  // n, m, C, S and unknown letters
  }
}

// ===== Keeping a record =====

// A place to append the arguments, in a slot's data.
struct packer {
  char *data;        // the slot's data
  std::size_t used;  // bytes in use
  bool full;         // something did not fit
};

static void pack(packer &pk, const void *p, std::size_t n) {
  if (pk.full || pk.used + n > sizeof(slot::data)) {
    pk.full = true;
    return;
  }
  std::memcpy(pk.data + pk.used, p, n);
  pk.used += n;
}

template <class T>
static void pack_value(packer &pk, T v) {
  pack(pk, &v, sizeof v);
}

// The integer argument of a conversion, as the conversion's size reads it.
static long long signed_arg(const spec &s, va_list *ap) {
  switch (s.size) {
    case 'l': return va_arg(*ap, long);
    case 'q': case 'L': return va_arg(*ap, long long);
    case 'j': return va_arg(*ap, std::intmax_t);
    case 'z': return va_arg(*ap, ssize_t);
    case 't': return va_arg(*ap, std::ptrdiff_t);
    default: return va_arg(*ap, int);
  }
}

static unsigned long long unsigned_arg(const spec &s, va_list *ap) {
  switch (s.size) {
    case 'l': return va_arg(*ap, unsigned long);
    case 'q': case 'L': return va_arg(*ap, unsigned long long);
    case 'j': return va_arg(*ap, std::uintmax_t);
    case 'z': return va_arg(*ap, std::size_t);
    case 't': return va_arg(*ap, std::ptrdiff_t);
    default: return va_arg(*ap, unsigned);
  }
}

// A %s argument: at most `limit` characters, as printf reads them; a null
// pointer is kept as the length 0xFFFF.
static void pack_string(packer &pk, const char *str, int limit) {
  if (!str) {
    pack_value<std::uint16_t>(pk, 0xFFFF);
    return;
  }
  std::size_t n = strnlen(str, static_cast<std::size_t>(limit));
  pack_value<std::uint16_t>(pk, static_cast<std::uint16_t>(n));
  pack(pk, str, n);
}

// Takes the format's arguments into the slot; false when the ring cannot
// keep this format so.
static bool capture(packer &pk, const char *format, va_list args) {
  va_list ap;
  va_copy(ap, args);
  bool ok = true;
  for (const char *p = std::strchr(format, '%'); ok && p; p = std::strchr(p, '%')) {
    spec s;
    int kind = read_spec(p, &s) ? value_kind(s) : val_other;
    std::size_t n = static_cast<std::size_t>(s.end - s.start);
    if (kind == val_other || n + 4 > conv_max || positional(s)) {
      ok = false;
      break;
    }
    int prec = s.prec;
    for (int i = 0; i < s.stars; i++) {
      int star = va_arg(ap, int);
      pack_value(pk, star);
      if (s.star_prec && i == s.stars - 1) prec = star;
    }
    switch (kind) {
      case val_signed: pack_value(pk, signed_arg(s, &ap)); break;
      case val_unsigned: pack_value(pk, unsigned_arg(s, &ap)); break;
      case val_double: pack_value(pk, va_arg(ap, double)); break;
      case val_ldouble: pack_value(pk, va_arg(ap, long double)); break;
      case val_pointer: pack_value(pk, va_arg(ap, void *)); break;
      case val_char: pack_value(pk, va_arg(ap, int)); break;
      case val_string:
        pack_string(pk, va_arg(ap, const char *),
                    prec >= 0 && prec < ring_text ? prec : ring_text);
        break;
      default: break;
    }
    p = s.end;
  }
  va_end(ap);
  return ok && !pk.full;
}

// The record formatted now, as the console would show it, into the slot.
static void keep_text(slot &sl, const char *label, const char *format, va_list args) {
  char *out = sl.data;
  std::size_t n = strnlen(label, ring_text - 2);
  out[0] = '\n';
  std::memcpy(out + 1, label, n);
  out[n + 1] = ' ';
  n += 2;
  va_list ap;
  va_copy(ap, args);
  int m = dbg_vsnprintf(out + n, ring_text + 1 - n, format, ap);
  va_end(ap);
  if (m > 0) n += static_cast<std::size_t>(m) < ring_text + 1 - n ? static_cast<std::size_t>(m)
                                                                  : ring_text - n;
  sl.kind = kept_text;
  sl.fmt_len = static_cast<std::uint16_t>(n);
  sl.used = static_cast<std::uint16_t>(n);
}

void ring_keep(const char *label, const char *format, va_list args) {
  if (ring_capacity == 0) return;
  slot &sl = slots[kept % static_cast<unsigned long>(ring_capacity)];
  kept++;
  const char *name = label ? label : "(null)";
  std::size_t label_len = strnlen(name, ring_text);
  std::size_t fmt_len = std::strlen(format);
  packer pk = {sl.data, 0, false};
  pack(pk, name, label_len);
  pack(pk, format, fmt_len);
  pk.used = (pk.used + 15) & ~static_cast<std::size_t>(15);  // the arguments aligned
  std::size_t args_at = pk.used;
  if (!pk.full && capture(pk, format, args)) {
    sl.kind = kept_captured;
    sl.label_len = static_cast<unsigned char>(label_len);
    sl.fmt_len = static_cast<std::uint16_t>(fmt_len);
    sl.args_at = static_cast<std::uint16_t>(args_at);
    sl.used = static_cast<std::uint16_t>(pk.used);
  } else {
    keep_text(sl, name, format, args);
  }
}

// ===== Listing =====

// Text being built, cut at ring_text characters.
struct text_out {
  char buf[ring_text + 1];
  std::size_t len;
};

static void put_text(text_out &t, const char *p, std::size_t n) {
  std::size_t room = ring_text - t.len;
  if (n > room) n = room;
  std::memcpy(t.buf + t.len, p, n);
  t.len += n;
}

// Reads the next kept value of type T from the slot's arguments.
struct unpacker {
  const char *data;  // the slot's data
  std::size_t at;    // the next value
};

template <class T>
static T unpack(unpacker &u) {
  T v;
  std::memcpy(&v, u.data + u.at, sizeof v);
  u.at += sizeof v;
  return v;
}

// snprintf of one value into the text's free room; what fits is kept.
template <class T>
static void put_value(text_out &t, const char *conv, const int star[2], int stars, T v) {
  std::size_t room = ring_text + 1 - t.len;
  int n;
  if (stars == 0) n = std::snprintf(t.buf + t.len, room, conv, v);
  else if (stars == 1) n = std::snprintf(t.buf + t.len, room, conv, star[0], v);
  else n = std::snprintf(t.buf + t.len, room, conv, star[0], star[1], v);
  if (n > 0) t.len += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
}

// The integer conversion conv (a copy of s's text) with the length modifier ll.
static const char *widened(char *conv, const spec &s) {
  std::size_t at = static_cast<std::size_t>(s.mod - s.start);
  conv[at] = 'l';
  conv[at + 1] = 'l';
  conv[at + 2] = s.conv;
  conv[at + 3] = '\0';
  return conv;
}

// One conversion, with the value kept for it.
static void put_kept(text_out &t, const spec &s, unpacker &u) {
  char conv[conv_max];
  std::size_t n = static_cast<std::size_t>(s.end - s.start);
  std::memcpy(conv, s.start, n);
  conv[n] = '\0';
  int star[2] = {0, 0};
  for (int i = 0; i < s.stars; i++) star[i] = unpack<int>(u);
  switch (value_kind(s)) {
    case val_none: put_text(t, "%", 1); break;
    case val_signed: {
      // Kept as long long: written so, narrowed first as %hhd and %hd narrow.
      long long v = unpack<long long>(u);
      if (s.size == 'H') v = static_cast<signed char>(v);
      else if (s.size == 'h') v = static_cast<short>(v);
      put_value(t, widened(conv, s), star, s.stars, v);
      break;
    }
    case val_unsigned: {
      unsigned long long v = unpack<unsigned long long>(u);
      if (s.size == 'H') v = static_cast<unsigned char>(v);
      else if (s.size == 'h') v = static_cast<unsigned short>(v);
      put_value(t, widened(conv, s), star, s.stars, v);
      break;
    }
    case val_double: put_value(t, conv, star, s.stars, unpack<double>(u)); break;
    case val_ldouble: put_value(t, conv, star, s.stars, unpack<long double>(u)); break;
    case val_char: put_value(t, conv, star, s.stars, unpack<int>(u)); break;
    case val_pointer: {
      // As the checkpoint writes %p: the address text, flags and width kept.
      char *dot = std::strchr(conv, '.');
      char *tail = dot ? dot : conv + n - 1;
      tail[0] = 's';
      tail[1] = '\0';
      int stars = s.star_prec ? s.stars - 1 : s.stars;
      put_value(t, conv, star, stars, atext(unpack<void *>(u)).s);
      break;
    }
    case val_string: {
      std::uint16_t len = unpack<std::uint16_t>(u);
      char str[ring_text + 1];
      const char *arg = nullptr;
      if (len != 0xFFFF) {
        std::memcpy(str, u.data + u.at, len);
        str[len] = '\0';
        u.at += len;
        arg = str;
      }
      put_value(t, conv, star, s.stars, arg);
      break;
    }
    default: break;
  }
}

// The record in slot sl, as it was written.
static void record_text(const slot &sl, text_out &t) {
  t.len = 0;
  if (sl.kind == kept_text) {
    put_text(t, sl.data, sl.fmt_len);
    return;
  }
  char format[sizeof(slot::data) + 1];
  std::memcpy(format, sl.data + sl.label_len, sl.fmt_len);
  format[sl.fmt_len] = '\0';
  put_text(t, "\n", 1);
  put_text(t, sl.data, sl.label_len);
  put_text(t, " ", 1);
  unpacker u = {sl.data, sl.args_at};
  for (const char *p = format; *p && t.len < ring_text;) {
    const char *pct = std::strchr(p, '%');
    std::size_t lit = pct ? static_cast<std::size_t>(pct - p) : std::strlen(p);
    put_text(t, p, lit);
    if (!pct) break;
    spec s;
    read_spec(pct, &s);  // read whole when the record was kept
    put_kept(t, s, u);
    p = s.end;
  }
}

void ring_list(FILE *f) {
  if (ring_capacity == 0) return;
  unsigned long cap = static_cast<unsigned long>(ring_capacity);
  unsigned long first = kept > cap ? kept - cap : 0;
  for (unsigned long i = first; i < kept; i++) {
    text_out t;
    record_text(slots[i % cap], t);
    std::fwrite(t.buf, 1, t.len, f);
  }
}
