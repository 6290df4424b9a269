// SPDX-License-Identifier: MIT
// ring.cpp -- the flight recorder: the last trace records kept in memory
// (in every trace mode, and alone in mode R), one buffer per recording
// thread, and their listing for RING and the crash report.
//
// A record costs far less here than formatted text would: the ring keeps the
// label, the format and the arguments it takes (strings copied), and formats
// them only when they are listed.  A record whose format the ring cannot keep
// that way (%n, %m, positional or wide arguments, or one too big for a slot)
// is formatted at once into its slot instead.  Either way a record is kept up
// to its first 255 characters, as the console would have shown it.
//
// Each thread writes its records into a buffer of its own, taken from a pool
// that is mapped when the ring's size is set, so that no record allocates and
// threads recording at once share no cache line.  A buffer has one writer:
// its thread (buffer 0, for a thread that found none free, is written under
// the monitor's lock).  Each slot's sequence word says which record it holds
// and whether it is whole, so that a reader on another thread copies records
// out as they are written and tells an overwritten one.  Every record takes
// a stamp of ring_clock, by which RING merges the threads' records; STAMP's
// text is made from it when a record of mode R is listed.
#include "format.h"

#include "monitor.h"
#include "records.h"  // trace_point_selected
#include "ring.h"
#include "settings.h"  // settings_generation
#include "sites.h"  // in_label_range: text that cannot change
#include "stamp.h"
#include "threads.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <cwchar>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace monitor {

// ===== Slots =====

constexpr std::size_t slot_bytes = 512;  // one record as kept, header included

enum : unsigned char {
  kept_text = 1,      // data holds the record's text
  kept_captured = 2,  // data holds label, format and arguments
  kept_planned = 3,   // data holds label and arguments; the format is plan args_plan's
};

struct slot {
  std::uint64_t seq;       // 2k + 1 while record k is written, 2k + 2 once it is whole (atomic)
  std::uint64_t stamp;     // ring_clock when the record was made
  const char *label_ref;   // captured, planned: the label where it stays (the program's
                           // read-only memory); null: its label_len bytes begin data
  std::int32_t tid;        // the thread that made it
  unsigned char kind;      // kept_text, kept_captured or kept_planned
  unsigned char label_len; // captured, planned: bytes of the label kept in data (at most ring_text)
  unsigned char stamp_kind;// captured, planned: its STAMP, whose text listing makes
  unsigned char pad_;
  std::uint16_t fmt_len;   // captured: bytes of the format; text: bytes of the text
  std::uint16_t args_at;   // captured, planned: where the arguments begin in data
  std::uint16_t used;      // bytes of data in use
  std::uint16_t args_plan; // planned: the plan of its format
  char data[slot_bytes - 40];
};
static_assert(sizeof(slot) == slot_bytes, "a slot is one fixed block");

// A thread's buffer: its slots are pool[index * capacity ...].
struct alignas(64) thread_buffer {
  std::atomic<int> owner;             // the thread that writes it; 0 never used; -tid: ended
  std::atomic<int> busy;              // 1 while its thread writes outside the lock
  std::atomic<std::uint64_t> written; // records written into it (the next one's number)
  std::atomic<std::uint64_t> first;   // the first record of its present owner
  std::atomic<std::uint64_t> ended_at;  // ring_clock when its last owner ended
  std::uint32_t next_slot;            // where the next record goes (its writer's alone)
};

static thread_buffer buffers[ring_buffers];
static slot *pool;                    // the slots of every buffer, mapped when the size is set
static std::atomic<int> ring_capacity;  // slots per buffer; 0: off
static std::size_t mapped;            // bytes mapped at pool
static std::atomic<unsigned> pool_turn;  // grows with every new pool: a thread's buffer is taken anew

// The buffer of this thread (0: none yet) and the pool it was taken from.
static thread_local int own_buffer __attribute__((tls_model("initial-exec")));
static thread_local unsigned own_turn __attribute__((tls_model("initial-exec")));

// Records without the lock are allowed under this generation of the settings.
static std::atomic<std::uint64_t> unlocked_generation{~std::uint64_t{0}};

// ===== The clock =====

static bool tsc_clock;                 // the kernel keeps time with the processor's counter
static std::uint64_t base_ticks;       // ring_clock at ring_reset
static std::int64_t base_mono;         // CLOCK_MONOTONIC then (ns)

static std::int64_t clock_ns(clockid_t id) {
  timespec t;
  clock_gettime(id, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::uint64_t ring_clock() {
#if defined(__x86_64__) || defined(__i386__)
  if (tsc_clock) return __rdtsc();
#endif
  return static_cast<std::uint64_t>(clock_ns(CLOCK_MONOTONIC));
}

static void clock_start() {
  char name[32] = {};
  int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? read(fd, name, sizeof name - 1) : -1;
  if (fd >= 0) close(fd);
#if defined(__x86_64__) || defined(__i386__)
  tsc_clock = n >= 3 && std::strncmp(name, "tsc", 3) == 0 && (n == 3 || name[3] == '\n');
#else
  (void)n;
  tsc_clock = false;
#endif
  base_ticks = ring_clock();
  base_mono = clock_ns(CLOCK_MONOTONIC);
}

// What the clock says in the local time of now: the counter's rate taken
// against CLOCK_MONOTONIC since ring_reset (a listing made within 10 ms of
// it waits for the rest when it may), anchored at CLOCK_REALTIME now.
struct clock_reading {
  std::uint64_t ticks;   // ring_clock now
  std::int64_t real;     // CLOCK_REALTIME now (ns)
  double ns_per_tick;
};

static clock_reading read_clock(bool may_wait) {
  clock_reading r;
  std::int64_t mono = clock_ns(CLOCK_MONOTONIC);
  if (tsc_clock && may_wait && mono - base_mono < 10'000'000) {
    timespec rest = {0, static_cast<long>(10'000'000 - (mono - base_mono))};
    nanosleep(&rest, nullptr);
    mono = clock_ns(CLOCK_MONOTONIC);
  }
  r.ticks = ring_clock();
  r.real = clock_ns(CLOCK_REALTIME);
  r.ns_per_tick = 1.0;
  if (tsc_clock && r.ticks > base_ticks && mono > base_mono)
    r.ns_per_tick = static_cast<double>(mono - base_mono) / static_cast<double>(r.ticks - base_ticks);
  return r;
}

static std::int64_t real_of(const clock_reading &r, std::uint64_t stamp) {
  double back = stamp <= r.ticks ? static_cast<double>(r.ticks - stamp) * r.ns_per_tick
                                 : -static_cast<double>(stamp - r.ticks) * r.ns_per_tick;
  return r.real - static_cast<std::int64_t>(back);
}

// ===== The pool =====

// A thread's end: its buffer stays listable until another thread takes it.
static pthread_key_t end_key;
static bool end_key_made;

static void thread_ended(void *value) {
  int b = static_cast<int>(reinterpret_cast<std::intptr_t>(value));
  if (b <= 0 || b >= ring_buffers) return;
  int tid = buffers[b].owner.load(std::memory_order_relaxed);
  if (tid <= 0) return;
  buffers[b].ended_at.store(ring_clock(), std::memory_order_relaxed);
  buffers[b].owner.store(-tid, std::memory_order_release);
}

// A writer marks its buffer busy, then reads the generations; quiesce
// marks them stale, then reads the busy words: each side's store must be
// seen before its load.  Where the kernel gives a barrier on every thread
// of the process at once (membarrier, private expedited), the writer's
// side needs only the compiler's order and quiesce pays for both;
// elsewhere (and under the thread sanitizer) the writer's mark is a
// read-modify-write, a full barrier of its own.
static std::atomic<bool> asymmetric_fence;

static void fence_start() {
#if !defined(MONITOR_TSAN_BUILD) && defined(SYS_membarrier)
  asymmetric_fence.store(
      syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0,
      std::memory_order_relaxed);
#endif
}

static void fence_every_thread() {
#if !defined(MONITOR_TSAN_BUILD) && defined(SYS_membarrier)
  if (asymmetric_fence.load(std::memory_order_relaxed) &&
      syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
    asymmetric_fence.store(false, std::memory_order_relaxed);  // no writer relies on it from its next record on
#endif
}

// Waits until no thread writes a record outside the lock, and lets none
// start until a locked record allows it again (ring_allow_unlocked).
void ring_quiesce() {
  unlocked_generation.store(~std::uint64_t{0}, std::memory_order_seq_cst);
  fence_every_thread();
  for (thread_buffer &b : buffers)
    while (b.busy.load(std::memory_order_acquire)) sched_yield();
}

bool ring_resize(int n) {
  if (n < 0 || n > ring_most) return false;
  ring_quiesce();
  std::size_t want = static_cast<std::size_t>(n) * sizeof(slot) * ring_buffers;
  if (want != mapped) {
    void *p = nullptr;
    if (want) {
      // Not populated: a buffer's pages are touched when a thread takes it.
      p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
               -1, 0);
      if (p == MAP_FAILED) return false;
    }
    if (pool) munmap(pool, mapped);
    pool = static_cast<slot *>(p);
    mapped = want;
  } else if (pool) {
    std::memset(static_cast<void *>(pool), 0, mapped);
  }
  for (thread_buffer &b : buffers) {
    b.written.store(0, std::memory_order_relaxed);
    b.first.store(0, std::memory_order_relaxed);
    b.next_slot = 0;
  }
  ring_capacity.store(n, std::memory_order_release);
  pool_turn.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void ring_reset() {
  if (!end_key_made) end_key_made = pthread_key_create(&end_key, thread_ended) == 0;
  static bool fence_tried;
  if (!fence_tried) fence_start(), fence_tried = true;
  clock_start();
  if (!ring_resize(ring_default)) ring_resize(0);
}

// Takes a buffer for this thread: its own again, one never used, or the
// one that the thread which ended longest ago left.  0 when none is free.
static int take_buffer() {
  int tid = thread_id();
  unsigned turn = pool_turn.load(std::memory_order_acquire);
  int b = own_buffer;
  if (b > 0 && buffers[b].owner.load(std::memory_order_relaxed) == tid) {
    own_turn = turn;
    return b;
  }
  own_buffer = 0;
  // One never used first (a lost race for one looks again), then the one
  // whose thread ended longest ago.
  for (int k = 1; k < ring_buffers && !own_buffer; k++) {
    int expected = 0;
    if (buffers[k].owner.load(std::memory_order_relaxed) == 0 &&
        buffers[k].owner.compare_exchange_strong(expected, tid, std::memory_order_acq_rel, std::memory_order_relaxed))
      own_buffer = k;
  }
  while (!own_buffer) {
    std::uint64_t oldest = ~std::uint64_t{0};
    int pick = 0, seen = 0;
    for (int k = 1; k < ring_buffers; k++) {
      int o = buffers[k].owner.load(std::memory_order_acquire);
      if (o >= 0) continue;
      std::uint64_t ended = buffers[k].ended_at.load(std::memory_order_relaxed);
      if (!pick || ended < oldest) oldest = ended, pick = k, seen = o;
    }
    if (!pick) break;
    if (buffers[pick].owner.compare_exchange_strong(seen, tid, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      thread_buffer &tb = buffers[pick];
      tb.first.store(tb.written.load(std::memory_order_relaxed), std::memory_order_release);
      own_buffer = pick;
    }
  }
  if (!own_buffer) return 0;
  if (end_key_made) pthread_setspecific(end_key, reinterpret_cast<void *>(std::intptr_t{own_buffer}));
  own_turn = turn;
  return own_buffer;
}

// This thread's buffer for a record; 0 when it has none (then a locked
// record goes to the shared buffer, and an unlocked one takes the lock).
static inline int buffer_for_record() {
  if (__builtin_expect(own_buffer > 0 && own_turn == pool_turn.load(std::memory_order_acquire), 1))
    return own_buffer;
  return take_buffer();
}

// The slot of the next record of buffer b, marked as being written; its number in *number.
static slot &begin_slot(int b, std::uint64_t *number) {
  thread_buffer &tb = buffers[b];
  int cap = ring_capacity.load(std::memory_order_relaxed);
  std::uint64_t k = tb.written.load(std::memory_order_relaxed);
  slot &sl = pool[static_cast<std::size_t>(b) * static_cast<std::size_t>(cap) + tb.next_slot];
  if (++tb.next_slot == static_cast<std::uint32_t>(cap)) tb.next_slot = 0;  // no division here
#if defined(MONITOR_TSAN_BUILD)
  __atomic_exchange_n(&sl.seq, 2 * k + 1, __ATOMIC_ACQ_REL);
#else
  __atomic_store_n(&sl.seq, 2 * k + 1, __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_release);
#endif
  *number = k;
  return sl;
}

static void end_slot(int b, slot &sl, std::uint64_t number) {
  __atomic_store_n(&sl.seq, 2 * number + 2, __ATOMIC_RELEASE);
  buffers[b].written.store(number + 1, std::memory_order_release);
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
// taken is kept with its text in the slot, parsed at every record.  Threads
// that record without the lock make plans at once: a place is claimed by
// one of them, filled, then published by its format's address.

constexpr int plans_most = 128;
constexpr std::size_t plan_text_most = 200;  // a longer format gets no plan

struct plan {
  std::atomic<const char *> format;  // the format's address, once the plan is made; null: none
  std::atomic<int> claimed;          // 1 once a thread makes it
  std::uint16_t len;                 // its length
  bool keepable;                     // the ring keeps it unformatted
  unsigned char count;               // its steps
  step steps[steps_most];
  char text[plan_text_most + 1];     // the format's text
};

static plan plans[plans_most];

// The plan of a format, made now if its place is free; null when it has
// none.
static const plan *plan_of(const char *format) {
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(format);
  plan &pl = plans[(a ^ (a >> 7) ^ (a >> 14)) % plans_most];
  const char *made = pl.format.load(std::memory_order_acquire);
  // A format in the program's read-only memory cannot have changed.
  if (made == format && in_label_range(format)) return &pl;
  std::size_t len = strnlen(format, plan_text_most + 1);
  if (made == format) {
    if (pl.len == len && std::memcmp(pl.text, format, len) == 0) return &pl;
    return nullptr;  // another text at the same address: no plan for it
  }
  if (made || len > plan_text_most) return nullptr;
  int free = 0;
  if (!pl.claimed.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) return nullptr;
  int count = 0;
  pl.keepable = plan_format(format, pl.steps, &count);
  pl.count = static_cast<unsigned char>(count);
  std::memcpy(pl.text, format, len + 1);
  pl.len = static_cast<std::uint16_t>(len);
  pl.format.store(format, std::memory_order_release);
  return &pl;
}

// A record's text as written (its first ring_text characters) into a slot.
static void put_text(slot &sl, const char *text, std::size_t len) {
  std::size_t n = len < ring_text ? len : ring_text;
  std::memcpy(sl.data, text, n);
  sl.kind = kept_text;
  sl.stamp_kind = stamp_off;
  sl.fmt_len = static_cast<std::uint16_t>(n);
  sl.used = static_cast<std::uint16_t>(n);
}

// The buffer that a record made under the lock goes to: the thread's own,
// unless it has none or is writing one outside the lock (a signal handler
// interrupted it): then the shared one.
static int locked_buffer() {
  int b = buffer_for_record();
  if (b > 0 && buffers[b].busy.load(std::memory_order_relaxed)) return 0;
  return b;
}

void ring_keep_text(const char *text, std::size_t len) {
  if (ring_capacity.load(std::memory_order_relaxed) == 0) return;
  int b = locked_buffer();
  std::uint64_t k;
  slot &sl = begin_slot(b, &k);
  sl.stamp = ring_clock();
  sl.tid = thread_id();
  put_text(sl, text, len);
  end_slot(b, sl, k);
}

// The record formatted now, as the console would show it, into the slot.
static void keep_formatted(slot &sl, const char *label, int stamp, const char *format,
                           va_list args) {
  char text[ring_text + 1];
  std::size_t n = 1;
  text[0] = '\n';
  if (stamp != stamp_off) {
    char st[stamp_max];
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::size_t s = stamp_text_at(st, stamp, now.tv_sec, now.tv_nsec / 1000, thread_id(), true);
    std::memcpy(text + 1, st, s);
    n += s;
  }
  std::size_t l = strnlen(label, ring_text - 1 - n);
  std::memcpy(text + n, label, l);
  n += l;
  text[n++] = ' ';
  va_list ap;
  va_copy(ap, args);
  int m = format_vsnprintf(text + n, ring_text + 1 - n, format, ap);
  va_end(ap);
  if (m > 0) n += static_cast<std::size_t>(m) < ring_text + 1 - n ? static_cast<std::size_t>(m)
                                                                  : ring_text - n;
  put_text(sl, text, n);
}

// The record into slot sl: label, plan and arguments where it can, else formatted.
static void fill(slot &sl, const char *label, int stamp, const char *format, va_list args) {
  const char *name = label ? label : "(null)";
  packer pk = {sl.data, 0, false};
  sl.stamp_kind = static_cast<unsigned char>(stamp);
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
  keep_formatted(sl, name, stamp, format, args);
}

void ring_keep(const char *label, int stamp, const char *format, va_list args) {
  if (ring_capacity.load(std::memory_order_relaxed) == 0) return;
  int b = locked_buffer();
  std::uint64_t k;
  slot &sl = begin_slot(b, &k);
  sl.stamp = ring_clock();
  sl.tid = thread_id();
  fill(sl, label, stamp, format, args);
  end_slot(b, sl, k);
}

// ===== Records without the lock =====

std::uint64_t ring_unlocked_generation() {
  return unlocked_generation.load(std::memory_order_relaxed);
}

void ring_allow_unlocked(std::uint64_t generation) {
  if (ring_capacity.load(std::memory_order_relaxed) == 0) return;
  unlocked_generation.store(generation, std::memory_order_release);
}

bool ring_writing() {
  int b = own_buffer;
  return b > 0 && buffers[b].busy.load(std::memory_order_relaxed);
}

bool ring_keep_unlocked(std::uint64_t generation, const char *label, int stamp,
                        const char *format, va_list args) {
  int b = buffer_for_record();
  if (b == 0) return false;
  thread_buffer &tb = buffers[b];
  // From a signal handler that interrupted this thread's own record: nothing.
  if (tb.busy.load(std::memory_order_relaxed)) return true;
  if (asymmetric_fence.load(std::memory_order_relaxed)) {
    tb.busy.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // quiesce's membarrier does the rest
  } else {
    tb.busy.exchange(1, std::memory_order_seq_cst);
#if !defined(__x86_64__) && !defined(__i386__) && !defined(MONITOR_TSAN_BUILD)
    std::atomic_thread_fence(std::memory_order_seq_cst);  // (x86: the exchange is one)
#endif
  }
  // Decided under settings that still stand, and the pool is not being
  // changed (quiesce waits for busy to clear before it changes anything).
  if (unlocked_generation.load(std::memory_order_acquire) != generation ||
      settings_generation() != generation || own_turn != pool_turn.load(std::memory_order_relaxed)) {
    tb.busy.store(0, std::memory_order_release);
    return false;
  }
  // Counted inside the mark, so that trace_counts_hold (which quiesces)
  // finds every number taken.
  if (!trace_point_selected()) {
    tb.busy.store(0, std::memory_order_release);
    return true;
  }
  std::uint64_t k;
  slot &sl = begin_slot(b, &k);
  sl.stamp = ring_clock();
  sl.tid = thread_id();
  fill(sl, label, stamp, format, args);
  end_slot(b, sl, k);
  tb.busy.store(0, std::memory_order_release);
  return true;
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
// its length.  `clock` turns the record's stamp into STAMP's text.
static std::size_t record_text(const slot &sl, char *buf, const clock_reading &clock, bool may_lock) {
  sink t = {nullptr, buf, ring_text + 1, 0};
  if (sl.kind == kept_text) {
    std::size_t n = sl.fmt_len < ring_text ? sl.fmt_len : ring_text;
    sink_text(t, sl.data, n);
    return n;
  }
  char format[sizeof(slot::data) + 1];
  format[0] = '\0';
  if (sl.kind == kept_planned && sl.args_plan < plans_most &&
      plans[sl.args_plan].format.load(std::memory_order_acquire)) {
    const plan &pl = plans[sl.args_plan];
    std::memcpy(format, pl.text, pl.len + 1);
  } else if (sl.kind == kept_captured && sl.label_len + sl.fmt_len <= sizeof(slot::data)) {
    std::memcpy(format, sl.data + sl.label_len, sl.fmt_len);
    format[sl.fmt_len] = '\0';
  }
  sink_text(t, "\n", 1);
  if (sl.stamp_kind != stamp_off) {
    char st[stamp_max];
    std::int64_t real = real_of(clock, sl.stamp);
    std::size_t n = stamp_text_at(st, sl.stamp_kind, real / 1'000'000'000, real % 1'000'000'000 / 1000,
                                  sl.tid, may_lock);
    sink_text(t, st, n);
  }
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

// The slot of record `number` of buffer b (it may hold another by now).
static const slot *slot_of(int b, std::uint64_t number, int cap) {
  return &pool[static_cast<std::size_t>(b) * static_cast<std::size_t>(cap) +
               static_cast<std::size_t>(number % static_cast<std::uint64_t>(cap))];
}

std::uint64_t ring_written(int b) {
  if (b < 0 || b >= ring_buffers) return 0;
  return buffers[b].written.load(std::memory_order_acquire);
}

std::uint64_t ring_oldest(int b) {
  if (b < 0 || b >= ring_buffers) return 0;
  std::uint64_t w = buffers[b].written.load(std::memory_order_acquire);
  std::uint64_t cap = static_cast<std::uint64_t>(ring_capacity.load(std::memory_order_acquire));
  std::uint64_t lo = w > cap ? w - cap : 0, first = buffers[b].first.load(std::memory_order_acquire);
  return first > lo ? first : lo;
}

// A copy of record `number` of buffer b, whole: false when its slot does
// not hold it, whole, from before the copy to after it.
// The copy races with the slot's writer by design (a seqlock): the word
// read after it tells a torn copy, which is then dropped, so the thread
// sanitizer does not look at its reads.
#if defined(MONITOR_TSAN_BUILD)
__attribute__((no_sanitize("thread")))
#endif
static bool copy_slot(int b, std::uint64_t number, int cap, slot *out) {
  const slot *sl = slot_of(b, number, cap);
  if (__atomic_load_n(&sl->seq, __ATOMIC_ACQUIRE) != 2 * number + 2) return false;
  std::memcpy(static_cast<void *>(out), static_cast<const void *>(sl), sizeof *out);
#if defined(MONITOR_TSAN_BUILD)
  return __atomic_fetch_add(const_cast<std::uint64_t *>(&sl->seq), 0, __ATOMIC_ACQ_REL) == 2 * number + 2;
#else
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(&sl->seq, __ATOMIC_RELAXED) == 2 * number + 2;
#endif
}

bool ring_copy(int b, std::uint64_t number, ring_record *out) {
  int cap = ring_capacity.load(std::memory_order_acquire);
  if (b < 0 || b >= ring_buffers || cap == 0 || !pool || number < ring_oldest(b)) return false;
  slot copy;
  if (!copy_slot(b, number, cap, &copy)) return false;
  clock_reading clock = read_clock(false);
  out->number = number;
  out->stamp = copy.stamp;
  out->tid = copy.tid;
  out->buffer = b;
  out->len = record_text(copy, out->text, clock, true);
  out->text[out->len] = '\0';
  return true;
}

// The last `cap` records of every buffer, merged by stamp, oldest first: a
// walk back from each buffer's newest record to find where the last n of
// all begin, then a merge forward from there.  Nothing allocated.
static void list_records(FILE *f, bool may_wait) {
  int cap = ring_capacity.load(std::memory_order_acquire);
  if (cap == 0 || !pool) return;
  clock_reading clock = read_clock(may_wait);
  std::uint64_t lo[ring_buffers], at[ring_buffers], hi[ring_buffers];
  for (int b = 0; b < ring_buffers; b++) {
    hi[b] = buffers[b].written.load(std::memory_order_acquire);
    lo[b] = ring_oldest(b);
    if (lo[b] > hi[b]) lo[b] = hi[b];
    at[b] = hi[b];
  }
  // Back: the newest record not yet counted, n times.
  for (int n = 0; n < cap; n++) {
    int pick = -1;
    std::uint64_t best = 0;
    for (int b = 0; b < ring_buffers; b++) {
      if (at[b] == lo[b]) continue;
      std::uint64_t st = slot_of(b, at[b] - 1, cap)->stamp;
      if (pick < 0 || st > best) pick = b, best = st;
    }
    if (pick < 0) break;
    at[pick]--;
  }
  // Forward: the oldest of what is left, until every buffer is done.
  for (;;) {
    int pick = -1;
    std::uint64_t best = 0;
    for (int b = 0; b < ring_buffers; b++) {
      if (at[b] == hi[b]) continue;
      std::uint64_t st = slot_of(b, at[b], cap)->stamp;
      if (pick < 0 || st < best) pick = b, best = st;
    }
    if (pick < 0) break;
    slot copy;
    if (copy_slot(pick, at[pick], cap, &copy)) {
      char text[ring_text + 1];
      std::size_t len = record_text(copy, text, clock, may_wait);
      std::fwrite(text, 1, len, f);
    }
    at[pick]++;
  }
}

void ring_list(FILE *f) {
  ring_quiesce();
  list_records(f, true);
}

void ring_list_now(FILE *f) { list_records(f, false); }

void ring_after_fork() {
  fence_start();  // the child's own registration
  // The child's first record takes the lock (what a child's first checkpoint does there).
  unlocked_generation.store(~std::uint64_t{0}, std::memory_order_relaxed);
  int tid = thread_id();
  for (int b = 1; b < ring_buffers; b++) {
    buffers[b].busy.store(0, std::memory_order_relaxed);
    int o = buffers[b].owner.load(std::memory_order_relaxed);
    if (b == own_buffer) {
      buffers[b].owner.store(tid, std::memory_order_relaxed);
    } else if (o > 0) {
      buffers[b].ended_at.store(ring_clock(), std::memory_order_relaxed);
      buffers[b].owner.store(-o, std::memory_order_relaxed);
    }
  }
  buffers[0].busy.store(0, std::memory_order_relaxed);
  if (own_buffer > 0 && end_key_made)
    pthread_setspecific(end_key, reinterpret_cast<void *>(std::intptr_t{own_buffer}));
}

}  // namespace monitor
