// SPDX-License-Identifier: MIT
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
#include "format.h"

#include "monitor.h"
#include "ring.h"
#include "sites.h"  // in_label_range: text that cannot change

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
  const char *label_ref;   // captured, planned: the label where it stays (the program's
                           // read-only memory); null: its label_len bytes begin data
  unsigned char kind;      // kept_text, kept_captured or kept_planned
  unsigned char label_len; // captured, planned: bytes of the label kept in data (at most ring_text)
  std::uint16_t fmt_len;   // captured: bytes of the format; text: bytes of the text
  std::uint16_t args_at;   // captured, planned: where the arguments begin in data
  std::uint16_t used;      // bytes of data in use
  std::uint16_t args_plan; // planned: the plan of its format
  char data[slot_bytes - sizeof(const char *) - 10];
};
static_assert(sizeof(slot) == slot_bytes, "a slot is one fixed block");

static slot *slots;          // the ring's storage, mapped when its size is set
static int ring_capacity;    // slots in the ring; 0: off
static std::size_t mapped;   // bytes mapped at slots
static unsigned long kept;   // records kept since the ring was last emptied
static int next_slot;        // the slot that the next record takes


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

// Whether the ring keeps a conversion of this kind unformatted.
static bool keepable(const conv_form &s, int kind) {
  switch (kind) {
    case val_none: case val_signed: case val_unsigned: case val_double: case val_ldouble:
    case val_pointer: case val_string: case val_char:
      return !s.positional;
    default: return false;  // %n, %m, wide arguments and unknown letters: formatted at once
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

// Bytes that the ring keeps of a value of each kind but strings (which keep
// their length and characters): its conv_value, of which the listing reads
// the member that the kind names.
static std::size_t value_bytes(int kind) {
  return kind == val_none ? 0 : kind == val_ldouble ? sizeof(long double) : sizeof(long long);
}

// What one conversion takes from the arguments.
struct step {
  conv_form form;      // the conversion (its text pointers unused here)
  unsigned char kind;  // val_none ... val_char
  unsigned char bytes; // value_bytes of its kind
};

constexpr int steps_most = 16;  // conversions of a format that the ring keeps unformatted

// The steps of a format; false when the ring cannot keep it unformatted.
static bool plan_format(const char *format, step (&steps)[steps_most], int *count) {
  int n = 0;
  for (const char *p = std::strchr(format, '%'); p; p = std::strchr(p, '%')) {
    step &st = steps[n < steps_most ? n : 0];
    if (n == steps_most || !parse_conv(p, &st.form)) return false;
    int kind = conv_kind(st.form);
    if (!keepable(st.form, kind)) return false;
    st.kind = static_cast<unsigned char>(kind);
    st.bytes = static_cast<unsigned char>(value_bytes(kind));
    n++;
    p = st.form.end;
  }
  *count = n;
  return true;
}

// Takes the arguments that the steps name into the slot, fetched as the
// console's printf fetches them; false when they do not fit.
static bool capture(packer &pk, const step *steps, int count, va_list args) {
  va_list ap;
  va_copy(ap, args);
  char *at = pk.data + pk.used, *end = pk.data + sizeof(slot::data);
  bool fits = true;
  for (int k = 0; k < count && fits; k++) {
    const step &s = steps[k];
    conv_args a;
    a.star[1] = 0;
    fetch_conv(s.form, s.kind, &ap, &a);
    if (s.form.stars) {
      fits = end - at >= static_cast<std::ptrdiff_t>(sizeof a.star);
      if (fits) std::memcpy(at, a.star, sizeof a.star), at += sizeof a.star;
    }
    if (s.kind == val_string) {
      int prec = s.form.star_prec ? a.star[s.form.stars - 1] : s.form.prec;
      packer rest = {pk.data, static_cast<std::size_t>(at - pk.data), !fits};
      pack_string(rest, a.v.s, prec >= 0 && prec < ring_text ? prec : ring_text);
      fits = !rest.full;
      at = pk.data + rest.used;
    } else if (s.bytes == sizeof(long long) && end - at >= 8) {
      std::memcpy(at, &a.v, sizeof(long long));  // one store
      at += sizeof(long long);
    } else if (s.bytes) {
      fits = end - at >= s.bytes;
      if (fits) std::memcpy(at, &a.v, s.bytes), at += s.bytes;
    }
  }
  va_end(ap);
  pk.used = static_cast<std::size_t>(at - pk.data);
  pk.full = !fits;
  return fits;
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

// The plan of a format, made now if its place is free; null when it has
// none.
static const plan *plan_of(const char *format) {
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(format);
  plan &pl = plans[(a ^ (a >> 7) ^ (a >> 14)) % plans_most];
  // A format in the program's read-only memory cannot have changed.
  if (pl.format == format && in_label_range(format)) return &pl;
  std::size_t len = strnlen(format, plan_text_most + 1);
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

// The slot that the next record takes.
static slot &next() {
  slot &sl = slots[next_slot];
  if (++next_slot == ring_capacity) next_slot = 0;  // no division on this path
  kept++;
  return sl;
}

// A record's text as written (its first ring_text characters) into a slot.
static void put_text(slot &sl, const char *text, std::size_t len) {
  std::size_t n = len < ring_text ? len : ring_text;
  std::memcpy(sl.data, text, n);
  sl.kind = kept_text;
  sl.fmt_len = static_cast<std::uint16_t>(n);
  sl.used = static_cast<std::uint16_t>(n);
}

void ring_keep_text(const char *text, std::size_t len) {
  if (ring_capacity == 0) return;
  put_text(next(), text, len);
}

// The record formatted now, as the console would show it, into the slot.
static void keep_formatted(slot &sl, const char *label, const char *format, va_list args) {
  char text[ring_text + 1];
  std::size_t n = strnlen(label, ring_text - 2);
  text[0] = '\n';
  std::memcpy(text + 1, label, n);
  text[n + 1] = ' ';
  n += 2;
  va_list ap;
  va_copy(ap, args);
  int m = dbg_vsnprintf(text + n, ring_text + 1 - n, format, ap);
  va_end(ap);
  if (m > 0) n += static_cast<std::size_t>(m) < ring_text + 1 - n ? static_cast<std::size_t>(m)
                                                                  : ring_text - n;
  put_text(sl, text, n);
}

void ring_keep(const char *label, const char *format, va_list args) {
  if (ring_capacity == 0) return;
  slot &sl = next();
  const char *name = label ? label : "(null)";
  packer pk = {sl.data, 0, false};
  // A label in the program's read-only memory stays there: the slot refers to it.
  sl.label_ref = in_label_range(name) ? name : nullptr;
  sl.label_len = 0;
  if (!sl.label_ref) {
    std::size_t label_len = strnlen(name, ring_text);
    pack(pk, name, label_len);
    sl.label_len = static_cast<unsigned char>(label_len);
  }
  if (const plan *pl = plan_of(format)) {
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
    std::size_t fmt_len = std::strlen(format);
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
  keep_formatted(sl, name, format, args);
}

// ===== Listing =====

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

// One conversion, with the value kept for it, written as the console's
// printf writes it.
static void put_kept(sink &t, const conv_form &s, unpacker &u) {
  int kind = conv_kind(s);
  conv_args a = {};
  if (s.stars) {
    a.star[0] = unpack<int>(u);
    a.star[1] = unpack<int>(u);
  }
  char str[ring_text + 1];
  if (kind == val_string) {
    std::uint16_t len = unpack<std::uint16_t>(u);
    a.v.s = nullptr;
    if (len != 0xFFFF) {
      if (len > ring_text || u.at + len > sizeof(slot::data)) len = 0;
      std::memcpy(str, u.data + u.at, len);
      str[len] = '\0';
      u.at += len;
      a.v.s = str;
    }
  } else if (std::size_t n = value_bytes(kind); n && u.at + n <= sizeof(slot::data)) {
    std::memcpy(&a.v, u.data + u.at, n);
    u.at += n;
  }
  put_conv(t, s, kind, a, 0, 0);
}

// The record in slot sl, as it was written, into buf (ring_text + 1 bytes);
// its length.
static std::size_t record_text(const slot &sl, char *buf) {
  sink t = {nullptr, buf, ring_text + 1, 0};
  if (sl.kind == kept_text) {
    sink_text(t, sl.data, sl.fmt_len);
    return sl.fmt_len < ring_text ? sl.fmt_len : ring_text;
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
  sink_text(t, "\n", 1);
  if (sl.label_ref) sink_text(t, sl.label_ref, strnlen(sl.label_ref, ring_text));
  else sink_text(t, sl.data, sl.label_len);
  sink_text(t, " ", 1);
  unpacker u = {sl.data, sl.args_at};
  for (const char *p = format; *p && t.len < ring_text;) {
    const char *pct = std::strchr(p, '%');
    std::size_t lit = pct ? static_cast<std::size_t>(pct - p) : std::strlen(p);
    sink_text(t, p, lit);
    if (!pct) break;
    conv_form s;
    if (!parse_conv(pct, &s)) break;  // parsed whole when the record was kept
    put_kept(t, s, u);
    p = s.end;
  }
  return t.len < ring_text ? t.len : ring_text;
}

void ring_list(FILE *f) {
  if (ring_capacity == 0) return;
  unsigned long cap = static_cast<unsigned long>(ring_capacity);
  unsigned long first = kept > cap ? kept - cap : 0;
  for (unsigned long i = first; i < kept; i++) {
    char text[ring_text + 1];
    std::size_t len = record_text(slots[i % cap], text);
    std::fwrite(text, 1, len, f);
  }
}

}  // namespace monitor
