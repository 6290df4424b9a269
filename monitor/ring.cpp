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
#include "format.h"
#include "ring.h"

#include <cstring>
#include <cwchar>

#include <sys/mman.h>

namespace monitor {

// ===== Slots =====

constexpr std::size_t slot_bytes = 512;  // one record as kept, header included

enum : unsigned char {
  kept_text = 1,      // data holds the record's text
  kept_captured = 2,  // data holds label, format and arguments
  kept_planned = 3,   // data holds label and arguments; the format is plan args_plan's
};

struct slot {
  unsigned char kind;      // kept_text or kept_captured
  unsigned char label_len; // captured: bytes of the label (at most ring_text)
  std::uint16_t fmt_len;   // captured: bytes of the format; text: bytes of the text
  std::uint16_t args_at;   // captured, planned: where the arguments begin in data
  std::uint16_t used;      // bytes of data in use
  std::uint16_t args_plan; // planned: the plan of its format
  char data[slot_bytes - 10];
};
static_assert(sizeof(slot) == slot_bytes, "a slot is one fixed block");

static slot *slots;          // the ring's storage, mapped when its size is set
static int ring_capacity;    // slots in the ring; 0: off
static std::size_t mapped;   // bytes mapped at slots
static unsigned long kept;   // records kept since the ring was last emptied
static int next_slot;        // the slot that the next record takes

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
  next_slot = 0;
  return true;
}

void ring_reset() {
  if (!ring_resize(ring_default)) ring_resize(0);
}

// ===== Conversions =====

// One conversion of a format, as the ring reads it.
struct directive {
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
static bool read_directive(const char *p, directive *s) {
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
static bool positional(const directive &s) {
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

static int value_kind(const directive &s) {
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
static long long signed_arg(char size, va_list *ap) {
  switch (size) {
    case 'l': return va_arg(*ap, long);
    case 'q': case 'L': return va_arg(*ap, long long);
    case 'j': return va_arg(*ap, std::intmax_t);
    case 'z': return va_arg(*ap, ssize_t);
    case 't': return va_arg(*ap, std::ptrdiff_t);
    default: return va_arg(*ap, int);
  }
}

static unsigned long long unsigned_arg(char size, va_list *ap) {
  switch (size) {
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

// What one conversion takes from the arguments.
struct step {
  unsigned char kind;  // val_none ... val_char
  char size;           // its length modifier, as in directive
  unsigned char stars; // '*' fields before the value
  bool star_prec;      // the last of them is the precision
  int prec;            // the precision written in the format; -1: none
};

constexpr int steps_most = 16;  // conversions of a format that the ring keeps unformatted

// The steps of a format; false when the ring cannot keep it unformatted.
static bool plan_format(const char *format, step (&steps)[steps_most], int *count) {
  int n = 0;
  for (const char *p = std::strchr(format, '%'); p; p = std::strchr(p, '%')) {
    directive s;
    int kind = read_directive(p, &s) ? value_kind(s) : val_other;
    if (kind == val_other || n == steps_most ||
        static_cast<std::size_t>(s.end - s.start) + 4 > conv_max || positional(s))
      return false;
    steps[n++] = {static_cast<unsigned char>(kind), s.size, static_cast<unsigned char>(s.stars),
                  s.star_prec, s.prec};
    p = s.end;
  }
  *count = n;
  return true;
}

// Takes the arguments that the steps name into the slot; false when they
// do not fit.
static bool capture(packer &pk, const step *steps, int count, va_list args) {
  va_list ap;
  va_copy(ap, args);
  for (int k = 0; k < count; k++) {
    const step &s = steps[k];
    int prec = s.prec;
    for (int i = 0; i < s.stars; i++) {
      int star = va_arg(ap, int);
      pack_value(pk, star);
      if (s.star_prec && i == s.stars - 1) prec = star;
    }
    switch (s.kind) {
      case val_signed: pack_value(pk, signed_arg(s.size, &ap)); break;
      case val_unsigned: pack_value(pk, unsigned_arg(s.size, &ap)); break;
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
  }
  va_end(ap);
  return !pk.full;
}

// ===== Plans =====
// A format is parsed once: its steps are kept in a plan, found again by the
// format's address and checked against its text, so that a format whose
// text changed at the same address is parsed anew.  A plan is never
// replaced (records keep referring to its text); a format whose place is
// taken is kept with its text in the slot, parsed at every record.

constexpr int plans_most = 128;
constexpr std::size_t plan_text_most = 200;  // a longer format gets no plan

struct plan {
  const char *format;             // the format's address; null: unused
  std::uint16_t len;              // its length
  bool keepable;                  // the ring keeps it unformatted
  unsigned char count;            // its steps
  step steps[steps_most];
  char text[plan_text_most + 1];  // the format's text
};

static plan plans[plans_most];

// The plan of a format of length len, made now if its place is free; null
// when it has none.
static const plan *plan_of(const char *format, std::size_t len) {
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(format);
  plan &pl = plans[(a ^ (a >> 7) ^ (a >> 14)) % plans_most];
  if (pl.format == format) {
    if (pl.len == len && std::memcmp(pl.text, format, len) == 0) return &pl;
    return nullptr;  // another text at the same address: no plan for it
  }
  if (pl.format || len > plan_text_most) return nullptr;
  int count = 0;
  pl.keepable = plan_format(format, pl.steps, &count);
  pl.count = static_cast<unsigned char>(count);
  std::memcpy(pl.text, format, len + 1);
  pl.len = static_cast<std::uint16_t>(len);
  pl.format = format;
  return &pl;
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
  slot &sl = slots[next_slot];
  if (++next_slot == ring_capacity) next_slot = 0;  // no division on this path
  kept++;
  const char *name = label ? label : "(null)";
  std::size_t label_len = strnlen(name, ring_text);
  std::size_t fmt_len = std::strlen(format);
  packer pk = {sl.data, 0, false};
  pack(pk, name, label_len);
  sl.label_len = static_cast<unsigned char>(label_len);
  if (const plan *pl = plan_of(format, fmt_len)) {
    pk.used = (pk.used + 15) & ~static_cast<std::size_t>(15);  // the arguments aligned
    std::size_t args_at = pk.used;
    if (pl->keepable && capture(pk, pl->steps, pl->count, args)) {
      sl.kind = kept_planned;
      sl.args_plan = static_cast<std::uint16_t>(pl - plans);
      sl.args_at = static_cast<std::uint16_t>(args_at);
      sl.used = static_cast<std::uint16_t>(pk.used);
      return;
    }
  } else {
    step steps[steps_most];
    int count = 0;
    pack(pk, format, fmt_len);
    pk.used = (pk.used + 15) & ~static_cast<std::size_t>(15);
    std::size_t args_at = pk.used;
    if (!pk.full && plan_format(format, steps, &count) && capture(pk, steps, count, args)) {
      sl.kind = kept_captured;
      sl.fmt_len = static_cast<std::uint16_t>(fmt_len);
      sl.args_at = static_cast<std::uint16_t>(args_at);
      sl.used = static_cast<std::uint16_t>(pk.used);
      return;
    }
  }
  keep_text(sl, name, format, args);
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

// (Bounded by the slot, so that a slot caught half-written by a crash
// report reads as zeros rather than past its end.)
template <class T>
static T unpack(unpacker &u) {
  T v{};
  if (u.at + sizeof v > sizeof(slot::data)) return v;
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
static const char *widened(char *conv, const directive &s) {
  std::size_t at = static_cast<std::size_t>(s.mod - s.start);
  conv[at] = 'l';
  conv[at + 1] = 'l';
  conv[at + 2] = s.conv;
  conv[at + 3] = '\0';
  return conv;
}

// One conversion, with the value kept for it.
static void put_kept(text_out &t, const directive &s, unpacker &u) {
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
        if (len > ring_text || u.at + len > sizeof(slot::data)) len = 0;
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
  format[0] = '\0';
  if (sl.kind == kept_planned && sl.args_plan < plans_most) {
    const plan &pl = plans[sl.args_plan];
    std::memcpy(format, pl.text, pl.len + 1);
  } else if (sl.kind == kept_captured && sl.label_len + sl.fmt_len <= sizeof(slot::data)) {
    std::memcpy(format, sl.data + sl.label_len, sl.fmt_len);
    format[sl.fmt_len] = '\0';
  }
  put_text(t, "\n", 1);
  put_text(t, sl.data, sl.label_len);
  put_text(t, " ", 1);
  unpacker u = {sl.data, sl.args_at};
  for (const char *p = format; *p && t.len < ring_text;) {
    const char *pct = std::strchr(p, '%');
    std::size_t lit = pct ? static_cast<std::size_t>(pct - p) : std::strlen(p);
    put_text(t, p, lit);
    if (!pct) break;
    directive s;
    read_directive(pct, &s);  // read whole when the record was kept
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

}  // namespace monitor
