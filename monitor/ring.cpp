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

#include "jsonrec.h"
#include "monitor.h"
#include "records.h"  // trace_point_selected
#include "ring.h"
#include "saferead.h"
#include "settings.h"  // settings_generation
#include "sites.h"  // in_label_range: text that cannot change
#include "stamp.h"
#include "threads.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <cwchar>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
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
  const char *label_ref;   // the label where it stays (the program's read-only memory);
                           // null: its label_len bytes begin data
  const dbg_site *site;    // the checkpoint's site record, when it came through the macro
  std::int64_t shown_real; // the CLOCK_REALTIME (ns) that the console's stamp showed; 0: none
  std::int32_t tid;        // the thread that made it
  std::int32_t level;      // its checkpoint's level
  unsigned char kind;      // kept_text, kept_captured or kept_planned
  unsigned char label_len; // bytes of the label kept in data (at most ring_text)
  unsigned char stamp_kind;// its STAMP, whose text a listing makes
  unsigned char null_label;// the host's label was a null pointer (shown as "(null)")
  std::uint16_t fmt_len;   // captured: bytes of the format; text: bytes of the text
  std::uint16_t args_at;   // captured, planned: where the arguments begin in data
  std::uint16_t used;      // bytes of data in use
  std::uint16_t args_plan; // planned: the plan of its format
  unsigned char for_file;  // 1: a record of trace mode B, which the file takes from here
  unsigned char pad_[3];
  char data[slot_bytes - 64];
};
static_assert(sizeof(slot) == slot_bytes, "a slot is one fixed block");
static_assert(offsetof(slot, level) == offsetof(slot, tid) + 4 && offsetof(slot, kind) == offsetof(slot, tid) + 8 &&
                  offsetof(slot, label_len) == offsetof(slot, kind) + 1 &&
                  offsetof(slot, stamp_kind) == offsetof(slot, kind) + 2 &&
                  offsetof(slot, null_label) == offsetof(slot, kind) + 3 &&
                  offsetof(slot, fmt_len) == offsetof(slot, kind) + 4 &&
                  offsetof(slot, args_at) == offsetof(slot, kind) + 6 &&
                  offsetof(slot, used) == offsetof(slot, kind) + 8 &&
                  offsetof(slot, args_plan) == offsetof(slot, used) + 2 &&
                  offsetof(slot, for_file) == offsetof(slot, used) + 4 && sizeof(slot::pad_) == 3,
              "fill writes the small fields of a slot three words at a time");

static_assert(sizeof(slot) <= sizeof(ring_record::kept), "a record's copy holds its slot");

// A thread's buffer: its slots are pool[index * capacity ...].
struct alignas(64) thread_buffer {
  std::atomic<int> owner{};             // the thread that writes it; 0 never used; -tid: ended
  std::atomic<int> busy{};              // 1 while its thread writes outside the lock
  std::atomic<std::uint64_t> written{}; // records written into it (the next one's number)
  std::atomic<std::uint64_t> first{};   // the first record of its present owner
  std::atomic<std::uint64_t> ended_at{};  // ring_clock when its last owner ended
  std::uint32_t next_slot{};            // where the next record goes (its writer's alone)
  std::uint64_t last_stamp{};           // the stamp of its last record (its writer's alone)
  std::uint64_t taken_seen{};           // mode B: taken as its writer last read it (its writer's alone)
  // Mode B: the records before `taken` are in the file's hands (or not for
  // it); a record for the file is never written over before it is taken.
  // (A line of its own: the flushing thread writes it while the buffer's
  // writer writes the line above.)
  alignas(64) std::atomic<std::uint64_t> taken{};  // (the flushing thread's)
  std::atomic<std::uint32_t> taken_bell{};  // grows when taken does and a writer waits (a futex word)
  std::atomic<int> waiting{};           // 1 while its writer waits for the file to take records
};
static_assert(sizeof(thread_buffer) == 128, "a buffer is its writer's line and the file's line");

// (Every member of a buffer and of a plan has an initializer, so that the
// arrays are constant-initialized, zeros in the program's image, with no
// constructor at start-up to fault their pages in: `constinit` checks it.
// GCC 12 gives a constinit array of a struct with a member left without one
// zeros for every member, whatever their initializers say.)
constinit static thread_buffer buffers[ring_buffers];
static slot *pool;                    // the slots of every buffer, mapped when the size is set
static std::atomic<int> ring_capacity;  // slots per buffer; 0: none (no memory for them)
static std::atomic<int> ring_listed;    // RING n: the records that RING and the crash report list
static std::size_t mapped;            // bytes mapped at pool
static std::atomic<unsigned> pool_turn;  // grows with every new pool: a thread's buffer is taken anew

// Readers on other threads (RING at a prompt, the followers' listener, the
// crash report) read the pool between read_begin and read_end; a resize
// waits for them to end before it unmaps or clears what they read.
// (A line of their own: the flushing thread and the followers' listener
// change the count at every look, and every record reads the words that
// would otherwise sit beside it.)
struct alignas(64) pool_reading {
  std::atomic<int> readers{};
  std::atomic<bool> changing{};
};
static pool_reading pool_read;
static std::atomic<int> &pool_readers = pool_read.readers;
static std::atomic<bool> &pool_changing = pool_read.changing;

// False when the pool is being changed and the reader may not wait (the
// crash handler); then it reads nothing.
static bool read_begin(bool may_wait) {
  for (;;) {
    pool_readers.fetch_add(1, std::memory_order_seq_cst);
    if (!pool_changing.load(std::memory_order_seq_cst)) return true;
    pool_readers.fetch_sub(1, std::memory_order_release);
    if (!may_wait) return false;
    sched_yield();
  }
}

static void read_end() { pool_readers.fetch_sub(1, std::memory_order_release); }

// The buffer of this thread (0: none yet) and the pool it was taken from.
static thread_local int own_buffer __attribute__((tls_model("initial-exec")));
static thread_local unsigned own_turn __attribute__((tls_model("initial-exec")));

// Records without the lock are allowed under this generation of the settings.
static std::atomic<std::uint64_t> unlocked_generation{~std::uint64_t{0}};
// ... and they are mode B's, for the file (constant within a generation).
static std::atomic<bool> unlocked_for_file;
// Records for the file may be in the buffers.
static std::atomic<bool> file_pending;

// ===== The clock =====

static bool tsc_clock;                 // the kernel keeps time with the processor's counter
static std::uint64_t base_ticks;       // ring_clock at ring_reset
static std::int64_t base_mono;         // CLOCK_MONOTONIC then (ns)

static std::int64_t clock_ns(clockid_t id) {
  timespec t;
  clock_gettime(id, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// (Inline for a record's stamp; clock_gettime only where the counter is not the clock.)
static inline std::uint64_t clock_now() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_expect(tsc_clock, 1)) return __rdtsc();
#endif
  return static_cast<std::uint64_t>(clock_ns(CLOCK_MONOTONIC));
}

std::uint64_t ring_clock() { return clock_now(); }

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
  std::int64_t mono;     // CLOCK_MONOTONIC now (ns)
  double ns_per_tick;
  mutable long long converted = -1;  // the last second whose local time was converted with the lock
};

static clock_reading read_clock(bool may_wait) {
  clock_reading r;
  std::int64_t mono = clock_ns(CLOCK_MONOTONIC);
  if (tsc_clock && may_wait && mono - base_mono < 10'000'000) {
    timespec rest = {0, static_cast<long>(10'000'000 - (mono - base_mono))};
    nanosleep(&rest, nullptr);
  }
  // The counter read around the two clocks, three times: the closest of
  // the readings anchors the stamps (a thread preempted between the
  // counter and a clock would shift every stamp made of that reading).
  std::uint64_t window = ~std::uint64_t{0};
  for (int i = 0; i < 3; i++) {
    std::uint64_t t0 = ring_clock();
    std::int64_t m = clock_ns(CLOCK_MONOTONIC), real = clock_ns(CLOCK_REALTIME);
    std::uint64_t t1 = ring_clock();
    if (t1 - t0 < window) {
      window = t1 - t0;
      r.ticks = t0 + (t1 - t0) / 2;
      r.mono = m;
      r.real = real;
    }
  }
  r.ns_per_tick = 1.0;
  if (tsc_clock && r.ticks > base_ticks && r.mono > base_mono)
    r.ns_per_tick = static_cast<double>(r.mono - base_mono) / static_cast<double>(r.ticks - base_ticks);
  return r;
}

// The same moment on CLOCK_MONOTONIC (ns).
static std::int64_t mono_of(const clock_reading &r, std::uint64_t stamp) {
  if (!tsc_clock) return static_cast<std::int64_t>(stamp);
  double back = stamp <= r.ticks ? static_cast<double>(r.ticks - stamp) * r.ns_per_tick
                                 : -static_cast<double>(stamp - r.ticks) * r.ns_per_tick;
  return r.mono - static_cast<std::int64_t>(back);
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
  // (Run in the ending thread.)  A record it makes after this, from a
  // destructor that runs later, takes a buffer anew: the one it leaves may
  // be another thread's by then.
  if (own_buffer == b) own_buffer = 0;
  int tid = buffers[b].owner.load(std::memory_order_relaxed);
  if (tid <= 0) return;
  buffers[b].ended_at.store(ring_clock(), std::memory_order_relaxed);
  buffers[b].owner.store(-tid, std::memory_order_release);
}

static bool prefetch_for_write;               // the processor has PREFETCHW (ring_reset)

static void prefetch_start() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  prefetch_for_write = __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 8));  // PRFCHW
#else
  prefetch_for_write = true;
#endif
}

static inline void prefetch_write(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char *>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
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
// start until a locked record allows it again (ring_allow_unlocked).  (The
// calling thread's own record, when a signal handler interrupted it, ends
// only after the caller returns: it is not waited for.)
void ring_quiesce() {
  unlocked_generation.store(~std::uint64_t{0}, std::memory_order_seq_cst);
  fence_every_thread();
  for (int k = 0; k < ring_buffers; k++)
    while (k != own_buffer && buffers[k].busy.load(std::memory_order_acquire)) sched_yield();
}

bool ring_resize(int n) {
  if (n < 0 || n > ring_most) return false;
  ring_quiesce();
  // No reader left in the old pool: it can be unmapped or cleared.
  pool_changing.store(true, std::memory_order_seq_cst);
  while (pool_readers.load(std::memory_order_seq_cst) != 0) sched_yield();
  // RING 0 lists nothing, but the buffers keep as many records as by
  // default: the followers are served from them whatever RING n says.
  int slots = n ? n : ring_default;
  std::size_t want = static_cast<std::size_t>(slots) * sizeof(slot) * ring_buffers;
  if (want != mapped) {
    void *p = nullptr;
    // Not populated: a buffer's pages are touched when a thread takes it.
    p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
             -1, 0);
    if (p == MAP_FAILED && n == 0) {  // no memory even for that: no buffers at all
      p = nullptr;
      want = 0;
      slots = 0;
    } else if (p == MAP_FAILED) {
      pool_changing.store(false, std::memory_order_release);
      return false;
    }
    if (pool) munmap(pool, mapped);
    pool = static_cast<slot *>(p);
    mapped = want;
  } else if (pool) {
    std::memset(static_cast<void *>(pool), 0, mapped);
  }
  // The numbers go on (a reader's place in a buffer stays meaningful): what
  // was kept before is gone.
  // (Mode B's records were all taken before: a resize comes at a prompt.)
  for (thread_buffer &b : buffers) {
    std::uint64_t w = b.written.load(std::memory_order_relaxed);
    b.first.store(w, std::memory_order_relaxed);
    b.next_slot = slots ? static_cast<std::uint32_t>(w % static_cast<std::uint64_t>(slots)) : 0;
    b.taken.store(w, std::memory_order_relaxed);
    b.taken_seen = w;
  }
  ring_capacity.store(slots, std::memory_order_release);
  ring_listed.store(n, std::memory_order_release);
  pool_turn.fetch_add(1, std::memory_order_acq_rel);
  pool_changing.store(false, std::memory_order_release);
  return true;
}

void ring_reset() {
  if (!end_key_made) end_key_made = pthread_key_create(&end_key, thread_ended) == 0;
  static bool fence_tried;
  if (!fence_tried) fence_start(), prefetch_start(), fence_tried = true;
  clock_start();
  if (!ring_resize(ring_default)) ring_resize(0);
}

// Takes a buffer for this thread: its own again, one never used, or the
// one that the thread which ended longest ago left.  0 when none is free.
__attribute__((noinline)) static int take_buffer() {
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
static inline __attribute__((always_inline)) slot &begin_slot(int b,
                                                             std::uint64_t *number) {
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

static inline __attribute__((always_inline)) void end_slot(int b, slot &sl,
                                                           std::uint64_t number) {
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
static std::size_t pack_string(packer &pk, const char *str, int limit) {
  if (!str) {
    pack_value<std::uint16_t>(pk, 0xFFFF);
    return 0;
  }
  std::size_t n = strnlen(str, static_cast<std::size_t>(limit));
  pack_value<std::uint16_t>(pk, static_cast<std::uint16_t>(n));
  pack(pk, str, n);
  return n;
}

// Bytes that the ring keeps of a value of each kind but strings (which keep
// their length and characters): its conv_value, of which the listing reads
// the member that the kind names.
static std::size_t value_bytes(int kind) {
  return kind == val_none ? 0 : kind == val_ldouble ? sizeof(long double) : sizeof(long long);
}

// What one conversion takes from the arguments.
struct step {
  conv_form form;      // the conversion (in a plan, its text pointers are into the plan's text)
  unsigned char kind;  // val_none ... val_char
  unsigned char bytes; // value_bytes of its kind
};

constexpr int steps_most = 16;  // conversions of a format that the ring keeps unformatted

// The widest field that a record kept for the file may have: with it, a
// record's whole text is bounded (file_text_most), whatever its values.
constexpr long field_most = 1000;

// Whether a conversion's text is bounded: no long double (whose %Lf may
// run to thousands of digits) and no written width or precision past
// field_most.
static bool conv_bounded(const conv_form &s, int kind) {
  if (kind == val_ldouble) return false;
  long v = 0;
  for (const char *p = s.start + 1; p < s.end; p++) {
    if (*p < '0' || *p > '9') {
      v = 0;
      continue;
    }
    v = v * 10 + (*p - '0');
    if (v > field_most) return false;
  }
  return true;
}

// The steps of a format; false when the ring cannot keep it unformatted.
// *bounded says whether each conversion is (conv_bounded).
static bool plan_format(const char *format, step (&steps)[steps_most], int *count,
                        bool *bounded) {
  int n = 0;
  *bounded = true;
  for (const char *p = std::strchr(format, '%'); p; p = std::strchr(p, '%')) {
    step &st = steps[n < steps_most ? n : 0];
    if (n == steps_most || !parse_conv(p, &st.form)) return false;
    int kind = conv_kind(st.form);
    if (!keepable(st.form, kind)) return false;
    st.kind = static_cast<unsigned char>(kind);
    st.bytes = static_cast<unsigned char>(value_bytes(kind));
    *bounded = *bounded && conv_bounded(st.form, kind);
    n++;
    p = st.form.end;
  }
  *count = n;
  return true;
}

// Takes the arguments that the steps name into the slot, fetched as the
// console's printf fetches them; false when they do not fit.  *cut says
// whether the record kept is less than the one the console would show: a
// string cut to the slot's most, or a '*' field past field_most.
static bool capture(packer &pk, const step *steps, int count, va_list args, bool *cut) {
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
      for (int i = 0; i < s.form.stars && i < 2; i++)
        if (a.star[i] > field_most || a.star[i] < -field_most) *cut = true;
    }
    if (s.kind == val_string) {
      int prec = s.form.star_prec ? a.star[s.form.stars - 1] : s.form.prec;
      packer rest = {pk.data, static_cast<std::size_t>(at - pk.data), !fits};
      int limit = prec >= 0 && prec < ring_text ? prec : ring_text;
      std::size_t n = pack_string(rest, a.v.s, limit);
      if (n == static_cast<std::size_t>(ring_text) && prec != ring_text) *cut = true;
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
  std::atomic<const char *> format{};  // the format's address, once the plan is made; null: none
  std::atomic<int> claimed{};          // 1 once a thread makes it
  std::uint16_t len{};                 // its length
  bool keepable{};                     // the ring keeps it unformatted
  bool bounded{};                      // its conversions are (conv_bounded)
  unsigned char count{};               // its steps
  bool words_only{};                   // every step is a word fetch (capture_words)
  bool ints_only{};                    // ... of an integer or a pointer (no double)
  unsigned char ints{};                // then: the words kept
  std::uint16_t words_bytes{};         // the bytes they keep
  unsigned char words[steps_most]{};   // each step's word fetch
  unsigned char int_words[steps_most]{};  // ints_only: the fetch of each word kept, in order
  step steps[steps_most]{};
  char text[plan_text_most + 1]{};     // the format's text
};

constinit static plan plans[plans_most];

// The fetch of a conversion whose value is one word with no '*' field, the
// common case: the argument as fetch_conv takes it, kept as the eight bytes
// that the listing reads of its conv_value (an int sign-extended, an
// unsigned one zero-extended, a wider integer, a pointer or a double as it
// is; %c's int read back as its low four bytes).  word_other: any other.
enum : unsigned char { word_other, word_none, word_int, word_uint, word_wide, word_double };

static unsigned char word_of(const step &s) {
  if (s.form.stars) return word_other;
  bool wide = s.form.size == 'l' || s.form.size == 'q' || s.form.size == 'L' || s.form.size == 'j' ||
              s.form.size == 'z' || s.form.size == 't';
  switch (s.kind) {
    case val_none: return word_none;
    case val_signed: return s.form.size == 0 ? word_int : wide ? word_wide : word_other;
    case val_unsigned: return s.form.size == 0 ? word_uint : wide ? word_wide : word_other;
    case val_char: return s.form.size == 0 ? word_int : word_other;
    case val_pointer: return word_wide;
    case val_double: return word_double;
    default: return word_other;
  }
}

#if defined(__x86_64__)
// The x86-64 calling convention's va_list, as its ABI lays it out: the
// integer arguments in registers from reg_save (each 8 bytes, gp_offset up
// to 48), the floating ones from reg_save + 48 (each 16, fp_offset up to
// 176), the rest in the overflow area (each 8).  Read here in registers,
// since va_arg keeps a copied va_list in memory and costs several times more.
struct abi_va_list {
  unsigned gp_offset;
  unsigned fp_offset;
  char *overflow;
  char *reg_save;
};
static_assert(sizeof(abi_va_list) == sizeof(va_list), "the x86-64 va_list");
#endif

// The arguments of a plan whose steps are all word fetches, straight into
// the slot at pk.used: what capture keeps of them, without its general
// steps.  False (nothing taken) when they do not fit.
static inline __attribute__((always_inline)) bool capture_words(packer &pk, const plan &pl,
                                                               va_list args) {
  if (pk.used + pl.words_bytes > sizeof(slot::data)) return false;
  char *at = pk.data + pk.used;
  int count = pl.count;
#if defined(__x86_64__)
  const abi_va_list *va = reinterpret_cast<const abi_va_list *>(args);
  unsigned gp = va->gp_offset, fp = va->fp_offset;
  const char *over = va->overflow, *regs = va->reg_save;
  if (pl.ints_only) {
    // Integers and pointers alone (the common case): those left in registers
    // first, then those on the stack; each widened as fetch_conv would.
    int n = pl.ints, k = 0;
    auto put = [&](const char *from) {
      std::uint64_t v;
      std::memcpy(&v, from, sizeof v);
      unsigned char w = pl.int_words[k];
      if (w == word_int) v = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
      else if (w == word_uint) v = static_cast<std::uint32_t>(v);
      std::memcpy(at, &v, sizeof v);
      at += sizeof v;
    };
    for (; k < n && gp < 48; k++, gp += 8) put(regs + gp);
    for (; k < n; k++, over += 8) put(over);
    pk.used += pl.words_bytes;
    return true;
  }
  for (int k = 0; k < count; k++) {
    unsigned char w = pl.words[k];
    if (w == word_none) continue;
    std::uint64_t v;
    if (w == word_double) {
      if (fp < 176) std::memcpy(&v, regs + fp, sizeof v), fp += 16;
      else std::memcpy(&v, over, sizeof v), over += 8;
    } else {
      if (gp < 48) std::memcpy(&v, regs + gp, sizeof v), gp += 8;
      else std::memcpy(&v, over, sizeof v), over += 8;
      if (w == word_int) v = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
      else if (w == word_uint) v = static_cast<std::uint32_t>(v);
    }
    std::memcpy(at, &v, sizeof v);
    at += sizeof v;
  }
#else
  va_list ap;
  va_copy(ap, args);
  for (int k = 0; k < count; k++) {
    long long v;
    switch (pl.words[k]) {
      case word_none: continue;
      case word_int: v = va_arg(ap, int); break;
      case word_uint: v = va_arg(ap, unsigned); break;
      case word_double: {
        double d = va_arg(ap, double);
        std::memcpy(&v, &d, sizeof v);
        break;
      }
      default: v = va_arg(ap, long long); break;
    }
    std::memcpy(at, &v, sizeof v);
    at += sizeof v;
  }
  va_end(ap);
#endif
  pk.used += pl.words_bytes;
  return true;
}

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
  std::memcpy(pl.text, format, len + 1);
  // (Parsed in the plan's own copy, where its steps' text stays.)
  pl.keepable = plan_format(pl.text, pl.steps, &count, &pl.bounded);
  pl.count = static_cast<unsigned char>(count);
  pl.words_only = pl.keepable;
  pl.ints_only = pl.keepable;
  pl.ints = 0;
  pl.words_bytes = 0;
  for (int k = 0; k < count && pl.keepable; k++) {
    pl.words[k] = word_of(pl.steps[k]);
    pl.words_only = pl.words_only && pl.words[k] != word_other;
    pl.ints_only = pl.ints_only && pl.words[k] != word_other && pl.words[k] != word_double;
    if (pl.words[k] == word_none) continue;
    pl.words_bytes = static_cast<std::uint16_t>(pl.words_bytes + 8);
    pl.int_words[pl.ints++] = pl.words[k];
  }
  pl.len = static_cast<std::uint16_t>(len);
  pl.format.store(format, std::memory_order_release);
  return &pl;
}

// A record's text, made at once (label, a space and the message, its first
// ring_text characters), into a slot.
static void put_text(slot &sl, const char *text, std::size_t len) {
  std::size_t n = len < ring_text ? len : ring_text;
  std::memcpy(sl.data, text, n);
  sl.kind = kept_text;
  sl.for_file = 0;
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

// The record formatted now into the slot, as the console shows it after
// its stamp: "LABEL MESSAGE".
static void keep_formatted(slot &sl, const char *label, const char *format, va_list args) {
  char text[ring_text + 1];
  std::size_t l = strnlen(label, ring_text - 1);
  std::memcpy(text, label, l);
  std::size_t n = l;
  text[n++] = ' ';
  va_list ap;
  va_copy(ap, args);
  int m = format_vsnprintf(text + n, ring_text + 1 - n, format, ap);
  va_end(ap);
  if (m > 0) n += static_cast<std::size_t>(m) < ring_text + 1 - n ? static_cast<std::size_t>(m)
                                                                  : ring_text - n;
  sl.label_ref = nullptr;
  sl.label_len = static_cast<unsigned char>(l);
  put_text(sl, text, n);
}

// The longest label that a record kept for the file refers to (a longer
// one takes the locked path).
constexpr std::size_t file_label_most = 1024;

static bool fill_any(slot &sl, const record_source &src, int stamp, const char *format,
                     va_list args, bool for_file);

// The record into slot sl: label, plan and arguments where it can, else
// formatted.  Returns whether the slot holds the record whole, as the
// console would show it (label, format and arguments, nothing cut, every
// field bounded); only then can the file take it from there.  (A label
// left where it stays is measured only when that is asked: `for_file`.)
// First the common case, kept short: a label and a format in the
// program's read-only memory, the format's plan made and its arguments all
// words (capture_words), kept as fill_any would keep them (the label
// referred to, the words at the start of the data); anything else goes the
// general way (fill_any).
static inline bool fill(slot &sl, const record_source &src, int stamp, const char *format,
                        va_list args, bool for_file = false) {
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(format);
  std::size_t index = (a ^ (a >> 7) ^ (a >> 14)) % plans_most;  // plan_of's place
  const plan &pl = plans[index];
  if (__builtin_expect(src.label && in_label_range(src.label) && in_label_range(format) &&
                           pl.format.load(std::memory_order_acquire) == format && pl.words_only,
                       1)) {
    packer pk = {sl.data, 0, false};
    if (capture_words(pk, pl, args)) {
      sl.site = src.site;
      sl.shown_real = 0;
      sl.label_ref = src.label;
      // The small fields, in three words (the order of struct slot): tid
      // and level; kind, label_len 0, stamp_kind, null_label false, fmt_len
      // and args_at 0; used, args_plan, for_file 0.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      std::uint64_t who = static_cast<std::uint32_t>(thread_id()) |
                          static_cast<std::uint64_t>(static_cast<std::uint32_t>(src.level)) << 32;
      std::uint64_t how = kept_planned | static_cast<std::uint64_t>(static_cast<unsigned char>(stamp)) << 16;
      std::uint64_t where = pk.used | static_cast<std::uint64_t>(index) << 16;
      std::memcpy(reinterpret_cast<char *>(&sl) + offsetof(slot, tid), &who, sizeof who);
      std::memcpy(reinterpret_cast<char *>(&sl) + offsetof(slot, kind), &how, sizeof how);
      std::memcpy(reinterpret_cast<char *>(&sl) + offsetof(slot, used), &where, sizeof where);
#else
      sl.tid = thread_id();
      sl.level = src.level;
      sl.kind = kept_planned;
      sl.label_len = 0;
      sl.stamp_kind = static_cast<unsigned char>(stamp);
      sl.null_label = false;
      sl.fmt_len = 0;
      sl.args_at = 0;
      sl.used = static_cast<std::uint16_t>(pk.used);
      sl.args_plan = static_cast<std::uint16_t>(index);
      sl.for_file = 0;
#endif
      bool cut = for_file && strnlen(src.label, file_label_most) == file_label_most;
      return !cut && pl.bounded;
    }
  }
  return fill_any(sl, src, stamp, format, args, for_file);
}

__attribute__((noinline)) static bool fill_any(slot &sl, const record_source &src, int stamp,
                                               const char *format, va_list args, bool for_file) {
  errno_keeper keep;  // (formatting may set it; the lane keeps no copy of its own)
  const char *name = src.label ? src.label : "(null)";
  packer pk = {sl.data, 0, false};
  sl.for_file = 0;
  bool cut = false;
  sl.stamp_kind = static_cast<unsigned char>(stamp);
  sl.null_label = src.label == nullptr;
  sl.site = src.site;
  sl.level = src.level;
  sl.tid = thread_id();
  sl.shown_real = 0;
  // A label in the program's read-only memory stays there: the slot refers to it.
  sl.label_ref = in_label_range(name) ? name : nullptr;
  sl.label_len = 0;
  if (!sl.label_ref) {
    std::size_t label_len = strnlen(name, ring_text);
    pack(pk, name, label_len);
    sl.label_len = static_cast<unsigned char>(label_len);
    cut = label_len == ring_text;
  } else if (for_file && strnlen(name, file_label_most) == file_label_most) {
    cut = true;
  }
  if (const plan *pl = plan_of(format)) {
    pk.used = (pk.used + 15) & ~static_cast<std::size_t>(15);  // the arguments aligned
    std::size_t args_at = pk.used;
    if (pl->keepable && capture(pk, pl->steps, pl->count, args, &cut)) {
      sl.kind = kept_planned;
      sl.args_plan = static_cast<std::uint16_t>(pl - plans);
      sl.args_at = static_cast<std::uint16_t>(args_at);
      sl.used = static_cast<std::uint16_t>(pk.used);
      return !cut && pl->bounded;
    }
  } else {
    step steps[steps_most];
    int count = 0;
    bool bounded = false;
    std::size_t fmt_len = std::strlen(format);
    pack(pk, format, fmt_len);
    pk.used = (pk.used + 15) & ~static_cast<std::size_t>(15);
    std::size_t args_at = pk.used;
    if (!pk.full && plan_format(format, steps, &count, &bounded) &&
        capture(pk, steps, count, args, &cut)) {
      sl.kind = kept_captured;
      sl.fmt_len = static_cast<std::uint16_t>(fmt_len);
      sl.args_at = static_cast<std::uint16_t>(args_at);
      sl.used = static_cast<std::uint16_t>(pk.used);
      return !cut && bounded;
    }
  }
  keep_formatted(sl, name, format, args);
  return false;
}

// ===== Writing a record =====

std::uint64_t ring_unlocked_generation() {
  return unlocked_generation.load(std::memory_order_relaxed);
}

void ring_allow_unlocked(std::uint64_t generation, bool for_file) {
  if (for_file && ring_capacity.load(std::memory_order_relaxed) == 0) return;  // RING 0: no buffers
  unlocked_for_file.store(for_file, std::memory_order_relaxed);
  if (for_file) file_pending.store(true, std::memory_order_relaxed);
  unlocked_generation.store(generation, std::memory_order_release);
}

// ===== Mode B: waiting for the file =====
// A writer whose buffer is half full of records for the file rings the
// flushing thread's bell (when it naps); one whose buffer is full waits
// for the file to take records, on its buffer's taken_bell, before it
// marks the buffer busy: a thread that waits there holds nothing that a
// prompt, a fork or the flushing thread's own stop waits for, and it gives
// up (to take the locked path) once the settings change.

// (A line of their own, which the flushing thread writes at every nap.)
struct alignas(64) file_bells {
  std::atomic<std::uint32_t> bell{};  // grows at every ring (a futex word)
  std::atomic<int> napping{};         // 1 while the flushing thread naps
};
static file_bells bells;
static std::atomic<std::uint32_t> &file_bell = bells.bell;
static std::atomic<int> &flusher_napping = bells.napping;

static void futex_wait(std::atomic<std::uint32_t> *word, std::uint32_t seen, long ns) {
  timespec t = {0, ns};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAIT_PRIVATE, seen, &t, nullptr, 0);
}

static void futex_wake(std::atomic<std::uint32_t> *word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
          nullptr, 0);
}

// Wakes the flushing thread if it naps (or, `always`, whether or not).
static void ring_file_bell(bool always) {
  if (always || (flusher_napping.load(std::memory_order_relaxed) &&
                 flusher_napping.exchange(0, std::memory_order_acq_rel))) {
    file_bell.fetch_add(1, std::memory_order_release);
    futex_wake(&file_bell);
  }
}

void ring_file_nap(long ns) {
  std::uint32_t seen = file_bell.load(std::memory_order_acquire);
  flusher_napping.store(1, std::memory_order_seq_cst);
  futex_wait(&file_bell, seen, ns);
  flusher_napping.store(0, std::memory_order_relaxed);
}

// Waits until the next record of buffer tb (this thread's) may be written
// without writing over a record that the file has not taken; false when
// the settings changed meanwhile.
static bool room_for_file(thread_buffer &tb, std::uint64_t generation) {
  std::uint64_t cap = static_cast<std::uint64_t>(ring_capacity.load(std::memory_order_relaxed));
  std::uint64_t k = tb.written.load(std::memory_order_relaxed);
  if (__builtin_expect(k - tb.taken_seen < (cap + 1) / 2, 1)) return true;
  tb.taken_seen = tb.taken.load(std::memory_order_acquire);
  if (k - tb.taken_seen < (cap + 1) / 2) return true;
  ring_file_bell(false);
  bool stands = true, waited = false;
  // The flushing thread takes a quarter of a buffer at a time, in a few
  // microseconds: first a few turns of the processor are given up to it,
  // and only then does the writer sleep.
  for (int turn = 0; turn < 8 && k - tb.taken_seen >= cap; turn++) {
    sched_yield();
    tb.taken_seen = tb.taken.load(std::memory_order_acquire);
  }
  while (k - tb.taken_seen >= cap) {
    if (unlocked_generation.load(std::memory_order_acquire) != generation) {
      stands = false;
      break;
    }
    std::uint32_t seen = tb.taken_bell.load(std::memory_order_acquire);
    tb.waiting.store(1, std::memory_order_seq_cst);
    waited = true;
    tb.taken_seen = tb.taken.load(std::memory_order_seq_cst);
    if (k - tb.taken_seen < cap) break;
    ring_file_bell(true);  // (again: the flushing thread may have napped since)
    futex_wait(&tb.taken_bell, seen, 1'000'000);
    tb.taken_seen = tb.taken.load(std::memory_order_acquire);
  }
  // (Only once it has waited: `waiting` shares the line of `taken`, which
  // the flushing thread writes, and a writer more than half full comes
  // here at every record.)
  if (waited) tb.waiting.store(0, std::memory_order_relaxed);
  return stands;
}

// The flushing thread reads every slot that a writer of mode B writes, so
// the slot's lines are in its cache, shared, when the writer comes round to
// them again, and each store to them waits for the other processor to let
// go of its copy (a line between two cores costs a few hundred ns on some
// machines).  So a writer claims the lines of the slot a few records ahead
// for writing (PREFETCHW, where the processor has it), once the record
// that the slot holds has been taken: its own records then find their
// lines at hand.
constexpr std::uint32_t claim_distance = 16;  // records ahead (at most a quarter of the ring)

// After record `number` of buffer tb (b, this thread's), kept for the
// file: the lines of the slot claim_distance records on, when the record
// it holds is one the file has taken (as this writer last saw it).
static inline void claim_ahead(const thread_buffer &tb, int b, std::uint64_t number) {
  std::uint32_t cap = static_cast<std::uint32_t>(ring_capacity.load(std::memory_order_relaxed));
  std::uint32_t ahead = claim_distance < cap / 4 ? claim_distance : cap / 4;
  if (!prefetch_for_write || ahead == 0) return;
  // The slot of record number + 1 + ahead holds record number + 1 + ahead - cap.
  if (number + 1 + ahead >= tb.taken_seen + cap) return;
  std::uint32_t at = tb.next_slot + ahead;
  if (at >= cap) at -= cap;
  const char *line = reinterpret_cast<const char *>(&pool[static_cast<std::size_t>(b) * cap + at]);
  prefetch_write(line);
  prefetch_write(line + 64);  // (the header fills the first line; the data begins the next)
}

bool ring_writing() {
  int b = own_buffer;
  return b > 0 && buffers[b].busy.load(std::memory_order_relaxed);
}

// The steps of writing a record (ring.h), inline in ring_keep and
// ring_keep_unlocked, so that a record kept whole at once keeps its
// pending state in registers.
#define RING_INLINE static inline __attribute__((always_inline))

RING_INLINE bool write_mark(ring_pending *w, int b, std::uint64_t generation);

// A record not begun yet: no buffer, no slot.
RING_INLINE void write_none(ring_pending *w, bool unlocked) {
  w->buffer = -1;
  w->skip = false;
  w->unlocked = unlocked;
  w->slot = nullptr;
}

RING_INLINE bool write_begin(ring_pending *w, bool unlocked, std::uint64_t generation) {
  write_none(w, unlocked);
  int cap = ring_capacity.load(std::memory_order_relaxed);
  if (!unlocked) {
    if (cap == 0) return true;
    w->buffer = locked_buffer();
    w->slot = &begin_slot(w->buffer, &w->number);
    return true;
  }
  int b = buffer_for_record();
  if (b == 0) return false;
  return write_mark(w, b, generation);
}

// The unlocked record's mark on this thread's buffer b (write_begin):
// false, with nothing marked or counted, when the settings that allowed it
// no longer stand.
RING_INLINE bool write_mark(ring_pending *w, int b, std::uint64_t generation) {
  thread_buffer &tb = buffers[b];
  // From a signal handler that interrupted this thread's own record: nothing.
  if (tb.busy.load(std::memory_order_relaxed)) {
    w->skip = true;
    return true;
  }
  if (asymmetric_fence.load(std::memory_order_relaxed)) {
    tb.busy.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // ring_quiesce's membarrier does the rest
  } else {
    tb.busy.exchange(1, std::memory_order_seq_cst);
#if !defined(__x86_64__) && !defined(__i386__) && !defined(MONITOR_TSAN_BUILD)
    std::atomic_thread_fence(std::memory_order_seq_cst);  // (x86: the exchange is one)
#endif
  }
  // Decided under settings that still stand, and the pool is not being
  // changed (ring_quiesce waits for busy to clear before anything changes).
  if (unlocked_generation.load(std::memory_order_acquire) != generation ||
      settings_generation() != generation || own_turn != pool_turn.load(std::memory_order_relaxed)) {
    tb.busy.store(0, std::memory_order_release);
    return false;
  }
  // Counted inside the mark, so that trace_counts_hold (which quiesces)
  // finds every number taken.
  if (!trace_point_selected()) {
    tb.busy.store(0, std::memory_order_release);
    w->skip = true;
    return true;
  }
  w->buffer = b;
  if (ring_capacity.load(std::memory_order_relaxed)) w->slot = &begin_slot(b, &w->number);
  return true;
}

RING_INLINE bool write_fill(ring_pending *w, const record_source &src, int stamp,
                            const char *format, va_list args) {
  return w->slot && fill(*static_cast<slot *>(w->slot), src, stamp, format, args);
}

RING_INLINE void write_publish(ring_pending *w, std::int64_t shown_real,
                               std::atomic<std::uint64_t> *after) {
  if (!w->slot) return;
  slot &sl = *static_cast<slot *>(w->slot);
  // A buffer's stamps rise, and so do those taken under one lock (`after`,
  // the last one taken under it), even where the processors' counters
  // differ a little: the merge keeps each thread's order, and that of a
  // stream's writers.
  thread_buffer &tb = buffers[w->buffer];
  std::uint64_t stamp = clock_now();
  if (stamp <= tb.last_stamp) stamp = tb.last_stamp + 1;
  if (after) {
    std::uint64_t last = after->load(std::memory_order_relaxed);
    if (stamp <= last) stamp = last + 1;
    after->store(stamp, std::memory_order_relaxed);
  }
  tb.last_stamp = stamp;
  sl.stamp = stamp;
  sl.shown_real = shown_real;
  end_slot(w->buffer, sl, w->number);
  w->slot = nullptr;
}

RING_INLINE void write_end(ring_pending *w) {
  if (w->unlocked && w->buffer > 0) buffers[w->buffer].busy.store(0, std::memory_order_release);
  w->buffer = -1;
}

bool ring_write_begin(ring_pending *w, bool unlocked, std::uint64_t generation) {
  return write_begin(w, unlocked, generation);
}

bool ring_write_fill(ring_pending *w, const record_source &src, int stamp, const char *format,
                     va_list args) {
  return write_fill(w, src, stamp, format, args);
}

void ring_write_publish(ring_pending *w, std::int64_t shown_real, std::atomic<std::uint64_t> *after) {
  write_publish(w, shown_real, after);
}

void ring_write_end(ring_pending *w) { write_end(w); }

void ring_keep(const record_source &src, int stamp, const char *format, va_list args) {
  ring_pending w;
  write_begin(&w, false, 0);
  write_fill(&w, src, stamp, format, args);
  write_publish(&w, 0, nullptr);
  write_end(&w);
}

bool ring_keep_unlocked(std::uint64_t generation, const record_source &src, const char *format,
                        va_list args) {
  // Mode B's records are the file's (the setting is that of the generation
  // read here): room is waited for first, while the buffer is not busy.
  bool for_file = unlocked_generation.load(std::memory_order_acquire) == generation &&
                  unlocked_for_file.load(std::memory_order_relaxed);
  if (for_file) {
    int b = buffer_for_record();
    if (b == 0) return false;
    if (buffers[b].busy.load(std::memory_order_relaxed)) return true;  // (ring_write_begin's skip)
    if (!room_for_file(buffers[b], generation)) return false;
  }
  ring_pending w;
  if (!write_begin(&w, true, generation)) return false;
  if (w.skip) return true;
  if (w.slot) {
    slot &sl = *static_cast<slot *>(w.slot);
    // (STAMP read inside the mark, under settings that still stand.)
    int stamp = __atomic_load_n(&record_stamp, __ATOMIC_RELAXED);
    if (!fill(sl, src, stamp, format, args, for_file) && for_file) {
      // The file could not take it from the slot: the locked path writes it,
      // into this same slot (still marked as being written).
      int cap = ring_capacity.load(std::memory_order_relaxed);
      buffers[w.buffer].next_slot = static_cast<std::uint32_t>(w.number % static_cast<std::uint64_t>(cap));
      w.slot = nullptr;
      write_end(&w);
      trace_point_selected_ahead();  // counted already
      return false;
    }
    sl.for_file = for_file;
  } else if (for_file) {
    write_end(&w);  // (no ring: the locked path writes the file)
    trace_point_selected_ahead();
    return false;
  }
  write_publish(&w, 0, nullptr);
  if (for_file) claim_ahead(buffers[w.buffer], w.buffer, w.number);
  write_end(&w);
  ring_lane_open(generation, for_file ? mode_buffered : mode_ring);
  return true;
}

namespace ring_owner {
__thread std::uint64_t lane_generation __attribute__((tls_model("initial-exec"))) = ~std::uint64_t{0};
__thread int lane_mode __attribute__((tls_model("initial-exec")));
}

bool ring_keep_lane(std::uint64_t generation, const record_source &src, const char *format,
                    va_list args) {
  // The settings that opened the lane still allow the unlocked way, not for
  // the file, and the thread's buffer is still its own: else nothing here.
  if (unlocked_generation.load(std::memory_order_acquire) != generation ||
      unlocked_for_file.load(std::memory_order_relaxed) || own_buffer <= 0 ||
      own_turn != pool_turn.load(std::memory_order_acquire))
    return false;
  ring_pending w;
  write_none(&w, true);
  if (!write_mark(&w, own_buffer, generation)) return false;  // (before any count)
  if (w.skip) return true;
  write_fill(&w, src, __atomic_load_n(&record_stamp, __ATOMIC_RELAXED), format, args);
  write_publish(&w, 0, nullptr);
  write_end(&w);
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

// The value kept for one conversion (its '*' fields too), taken from the
// slot's arguments; a string is copied into str (ring_text + 1 bytes).
static int fetch_kept(const conv_form &s, unpacker &u, conv_args *a, char *str) {
  int kind = conv_kind(s);
  *a = {};
  if (s.stars) {
    a->star[0] = unpack<int>(u);
    a->star[1] = unpack<int>(u);
  }
  if (kind == val_string) {
    std::uint16_t len = unpack<std::uint16_t>(u);
    a->v.s = nullptr;
    if (len != 0xFFFF) {
      if (len > ring_text || u.at + len > sizeof(slot::data)) len = 0;
      std::memcpy(str, u.data + u.at, len);
      str[len] = '\0';
      u.at += len;
      a->v.s = str;
    }
  } else if (std::size_t n = value_bytes(kind); n && u.at + n <= sizeof(slot::data)) {
    std::memcpy(&a->v, u.data + u.at, n);
    u.at += n;
  }
  return kind;
}

// The format of a slot that kept one (captured or planned) into format
// (sizeof(slot::data) + 1 bytes); "" for text.
static void format_of(const slot &sl, char *format) {
  format[0] = '\0';
  if (sl.kind == kept_planned && sl.args_plan < plans_most &&
      plans[sl.args_plan].format.load(std::memory_order_acquire)) {
    const plan &pl = plans[sl.args_plan];
    std::memcpy(format, pl.text, pl.len + 1);
  } else if (sl.kind == kept_captured && sl.label_len + sl.fmt_len <= sizeof(slot::data)) {
    std::memcpy(format, sl.data + sl.label_len, sl.fmt_len);
    format[sl.fmt_len] = '\0';
  }
}

// The record's label and message, "LABEL MESSAGE", into t, up to `limit`
// characters of t.  A planned record is written from its plan's steps.
// The lengths of the labels that one look of the file has met (its records
// refer to few labels, each measured once a look).
struct label_lengths {
  const char *label[64];
  std::size_t len[64];
};

static std::size_t label_length(const char *label, std::size_t limit, label_lengths *known) {
  if (!known) return strnlen(label, limit);
  std::size_t k = (reinterpret_cast<std::uintptr_t>(label) >> 3) % 64;
  if (known->label[k] != label) known->label[k] = label, known->len[k] = strnlen(label, limit);
  return known->len[k];
}

static void record_body(sink &t, const slot &sl, std::size_t limit = ring_text,
                        label_lengths *known = nullptr) {
  if (sl.kind == kept_text) {
    std::size_t n = sl.fmt_len < sizeof(slot::data) ? sl.fmt_len : sizeof(slot::data);
    sink_text(t, sl.data, n);
    return;
  }
  if (sl.label_ref) sink_text(t, sl.label_ref, label_length(sl.label_ref, limit, known));
  else sink_text(t, sl.data, sl.label_len);
  sink_text(t, " ", 1);
  unpacker u = {sl.data, sl.args_at};
  if (sl.kind == kept_planned && sl.args_plan < plans_most &&
      plans[sl.args_plan].format.load(std::memory_order_acquire)) {
    const plan &pl = plans[sl.args_plan];
    const char *p = pl.text;
    for (int k = 0; k < pl.count && t.len < limit; k++) {
      const step &st = pl.steps[k];
      sink_text(t, p, static_cast<std::size_t>(st.form.start - p));
      conv_args a;
      char str[ring_text + 1];
      int kind = st.kind;
      if (pl.words_only) {
        // Each value is one word, kept in its eight bytes (capture_words):
        // no '*' field, no string, the kind known from the plan.
        a = {};
        if (pl.words[k] != word_none) {
          long long w = unpack<long long>(u);
          std::memcpy(&a.v, &w, sizeof w);
        }
      } else {
        kind = fetch_kept(st.form, u, &a, str);
      }
      if (st.form.plain && (kind == val_signed || kind == val_unsigned)) {  // the common case
        char digits[24];
        char *first = plain_integer_digits(st.form, a.v, digits + sizeof digits);
        sink_text(t, first, static_cast<std::size_t>(digits + sizeof digits - first));
      } else {
        put_conv(t, st.form, kind, a, 0, 0);
      }
      p = st.form.end;
    }
    if (t.len < limit) sink_text(t, p, static_cast<std::size_t>(pl.text + pl.len - p));
    return;
  }
  char format[sizeof(slot::data) + 1];
  format_of(sl, format);
  for (const char *p = format; *p && t.len < limit;) {
    const char *pct = std::strchr(p, '%');
    std::size_t lit = pct ? static_cast<std::size_t>(pct - p) : std::strlen(p);
    sink_text(t, p, lit);
    if (!pct) break;
    conv_form s;
    if (!parse_conv(pct, &s)) break;  // parsed whole when the record was kept
    conv_args a;
    char str[ring_text + 1];
    int kind = fetch_kept(s, u, &a, str);
    put_conv(t, s, kind, a, 0, 0);
    p = s.end;
  }
}

// The real time of a record: what its console stamp showed, else its
// clock's reading turned into CLOCK_REALTIME.
static std::int64_t record_real(const slot &sl, const clock_reading &clock) {
  return sl.shown_real ? sl.shown_real : real_of(clock, sl.stamp);
}

// The record in slot sl, as the console shows it, into buf (limit + 1
// bytes); its length, at most limit.  `clock` turns the record's stamp
// into STAMP's text.
static std::size_t record_text(const slot &sl, char *buf, const clock_reading &clock, bool may_lock,
                               std::size_t limit = ring_text, label_lengths *known = nullptr) {
  sink t = {nullptr, buf, limit + 1, 0};
  sink_text(t, "\n", 1);
  if (sl.stamp_kind != stamp_off) {
    char st[stamp_max];
    std::int64_t real = record_real(sl, clock);
    long long sec = real / 1'000'000'000;
    // Once a second is converted, its offset serves the rest of it.
    bool convert = may_lock && sec != clock.converted;
    if (convert) clock.converted = sec;
    std::size_t n = stamp_text_at(st, sl.stamp_kind, sec, real % 1'000'000'000 / 1000, sl.tid, convert);
    sink_text(t, st, n);
  }
  record_body(t, sl, limit, known);
  return t.len < limit ? t.len : limit;
}

std::size_t ring_pending_body(const ring_pending *w, char *buf, std::size_t size) {
  if (!w->slot || size < 2) return 0;
  sink t = {nullptr, buf, size, 0};
  record_body(t, *static_cast<const slot *>(w->slot), size - 1);
  return t.len < size - 1 ? t.len : 0;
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

static std::uint64_t oldest_of(int b, int cap) {
  std::uint64_t w = buffers[b].written.load(std::memory_order_acquire);
  std::uint64_t c = static_cast<std::uint64_t>(cap);
  std::uint64_t lo = w > c ? w - c : 0, first = buffers[b].first.load(std::memory_order_acquire);
  return first > lo ? first : lo;
}

std::uint64_t ring_oldest(int b) {
  if (b < 0 || b >= ring_buffers) return 0;
  return oldest_of(b, ring_capacity.load(std::memory_order_acquire));
}

// After reading slot sl: whether it still held record `number` when the
// reads ended (the seqlock's closing check; its writer would have moved
// the word on).
static inline bool slot_still_holds(const slot *sl, std::uint64_t number) {
#if defined(MONITOR_TSAN_BUILD)
  return __atomic_fetch_add(const_cast<std::uint64_t *>(&sl->seq), 0, __ATOMIC_ACQ_REL) == 2 * number + 2;
#else
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(&sl->seq, __ATOMIC_RELAXED) == 2 * number + 2;
#endif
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
  return slot_still_holds(sl, number);
}

// The stamp of record `number` of buffer b, the same way; false when the
// slot does not hold it.
#if defined(MONITOR_TSAN_BUILD)
__attribute__((no_sanitize("thread")))
#endif
static bool peek_slot_stamp(const slot *sl, std::uint64_t number, std::uint64_t *stamp) {
  if (__atomic_load_n(&sl->seq, __ATOMIC_ACQUIRE) != 2 * number + 2) return false;
  *stamp = sl->stamp;
  return slot_still_holds(sl, number);
}

static bool peek_stamp(int b, std::uint64_t number, int cap, std::uint64_t *stamp) {
  return peek_slot_stamp(slot_of(b, number, cap), number, stamp);
}

// A slot's copy into a record, formatted.
static void to_record(const slot &copy, int b, std::uint64_t number, const clock_reading &clock,
                      ring_record *out) {
  out->number = number;
  out->stamp = copy.stamp;
  out->tid = copy.tid;
  out->buffer = b;
  out->level = copy.level;
  out->site = copy.site;
  out->real_ns = record_real(copy, clock);
  out->mono_ns = mono_of(clock, copy.stamp);
  std::memcpy(out->kept, &copy, sizeof copy);
  out->len = record_text(copy, out->text, clock, true);
  out->text[out->len] = '\0';
}

bool ring_copy(int b, std::uint64_t number, ring_record *out) {
  if (b < 0 || b >= ring_buffers || !read_begin(true)) return false;
  int cap = ring_capacity.load(std::memory_order_acquire);
  slot copy;
  bool got = cap != 0 && pool && number >= oldest_of(b, cap) && copy_slot(b, number, cap, &copy);
  if (got) to_record(copy, b, number, read_clock(false), out);
  read_end();
  return got;
}

// Where the last `count` records of all buffers (of `cap` slots) begin,
// merged by stamp: a walk back from each buffer's newest record, count
// times the newest not yet counted.  at[b] is then the first of them in
// buffer b; hi[b] the end.
static void list_start(int cap, int count, std::uint64_t (&at)[ring_buffers],
                       std::uint64_t (&hi)[ring_buffers]) {
  std::uint64_t lo[ring_buffers], top[ring_buffers];
  for (int b = 0; b < ring_buffers; b++) {
    hi[b] = buffers[b].written.load(std::memory_order_acquire);
    lo[b] = oldest_of(b, cap);
    if (lo[b] > hi[b]) lo[b] = hi[b];
    at[b] = hi[b];
    top[b] = 0;
  }
  bool known[ring_buffers] = {};
  for (int n = 0; n < count; n++) {
    int pick = -1;
    std::uint64_t best = 0;
    for (int b = 0; b < ring_buffers; b++) {
      if (at[b] == lo[b]) continue;
      if (!known[b]) {
        // A record overwritten meanwhile: the buffer's listing begins after it.
        if (!peek_stamp(b, at[b] - 1, cap, &top[b])) {
          lo[b] = at[b];
          continue;
        }
        known[b] = true;
      }
      if (pick < 0 || top[b] > best) pick = b, best = top[b];
    }
    if (pick < 0) break;
    at[pick]--;
    known[pick] = false;
  }
}

// The last RING n records of every buffer, merged by stamp, oldest first.
// Nothing allocated.
static void list_records(FILE *f, bool may_wait) {
  if (!read_begin(may_wait)) return;
  int cap = ring_capacity.load(std::memory_order_acquire);
  if (cap == 0 || !pool) {
    read_end();
    return;
  }
  clock_reading clock = read_clock(may_wait);
  std::uint64_t at[ring_buffers], hi[ring_buffers];
  list_start(cap, ring_listed.load(std::memory_order_acquire), at, hi);
  // Forward: the oldest of what is left, until every buffer is done.
  for (;;) {
    int pick = -1;
    std::uint64_t best = 0;
    for (int b = 0; b < ring_buffers; b++) {
      if (at[b] == hi[b]) continue;
      std::uint64_t st;
      if (!peek_stamp(b, at[b], cap, &st)) {
        at[b]++;  // overwritten since: not listed
        b--;
        continue;
      }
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
  read_end();
}

void ring_list(FILE *f) {
  ring_quiesce();
  list_records(f, true);
}

void ring_list_now(FILE *f) { list_records(f, false); }

// ===== Mode B: the file takes its records =====

// A record kept for the file is never longer than this (field_most,
// file_label_most and a slot's size bound it).
constexpr std::size_t file_text_most = 32 * 1024;
static char file_text[file_text_most + 1];  // the record being taken (the caller keeps others off)
// The real time of the last stamped record taken from each buffer: the
// clock's readings of two looks may differ by a little, and a thread's
// stamps never go back in the file.
static std::int64_t file_last_real[ring_buffers];

bool ring_file_pending() { return file_pending.load(std::memory_order_relaxed); }

// The file has taken buffer b's records before `upto`; `wake`: a writer
// sleeping for room goes on (once its buffer is taken whole: a writer
// woken for less would soon sleep again, and each wake is a system call).
static void mark_taken(int b, std::uint64_t upto, bool wake) {
  thread_buffer &tb = buffers[b];
  if (tb.taken.load(std::memory_order_relaxed) >= upto) return;
  tb.taken.store(upto, std::memory_order_seq_cst);
  if (wake && tb.waiting.load(std::memory_order_seq_cst)) {
    tb.taken_bell.fetch_add(1, std::memory_order_release);
    futex_wake(&tb.taken_bell);
  }
}

// n bytes (a multiple of 16) copied 16 at a time: a record's header and
// data are a few such blocks, which the C library's copy (a string move,
// for a size known here) takes several times longer over.
static inline void copy_blocks(void *to, const void *from, std::size_t n) {
#if defined(__SSE2__)
  for (std::size_t i = 0; i < n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(static_cast<char *>(to) + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(static_cast<const char *>(from) + i)));
#else
  std::memcpy(to, from, n);
#endif
}

static_assert(sizeof(slot::data) % 16 == 0 && (sizeof(slot) - sizeof(slot::data)) % 16 == 0,
              "a slot's header and data are whole blocks");

// A slot's header and the data it uses, copied as copy_slot copies it.
#if defined(MONITOR_TSAN_BUILD)
__attribute__((no_sanitize("thread")))
#endif
static bool copy_used_at(const slot *sl, std::uint64_t number, slot *out) {
  if (__atomic_load_n(&sl->seq, __ATOMIC_ACQUIRE) != 2 * number + 2) return false;
  constexpr std::size_t head = sizeof(slot) - sizeof(slot::data);
  copy_blocks(out, sl, head);
  std::size_t used = out->used < sizeof(slot::data) ? out->used : sizeof(slot::data);
  copy_blocks(out->data, sl->data, (used + 15) & ~std::size_t{15});  // (data's size is a multiple of 16)
#if defined(MONITOR_TSAN_BUILD)
  return __atomic_fetch_add(const_cast<std::uint64_t *>(&sl->seq), 0, __ATOMIC_ACQ_REL) == 2 * number + 2;
#else
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(&sl->seq, __ATOMIC_RELAXED) == 2 * number + 2;
#endif
}

// The records that a look reads ahead of the one it takes, in each buffer:
// their lines come from their writers' caches meanwhile, all at once.
constexpr std::uint64_t take_ahead = 12;

static inline void prefetch_slot(const slot *sl) {
  const char *line = reinterpret_cast<const char *>(sl);
  __builtin_prefetch(line);
  __builtin_prefetch(line + 64);  // (the header fills the first line; the data begins the next)
}

static inline void prefetch_record(int b, std::uint64_t number, int cap) {
  prefetch_slot(slot_of(b, number, cap));
}

// The merge: each buffer's records from the first not taken to the last
// written, the oldest stamp first; the head of each buffer's stamp is kept
// so that a record costs one pass over the buffers that have any.  A
// buffer's taken mark moves a quarter of the ring at a time, so that its
// writer, when it waits, waits for no more than that.  (Records for the
// file are never written over before they are taken, so what lies between
// a buffer's mark and its last record stays put while it is read.)
int ring_take_file(void (*take)(void *ctx, const char *text, std::size_t len), void *ctx,
                   bool settle, bool may_wait, double *fullest) {
  if (fullest) *fullest = 0;
  if (settle) ring_quiesce();
  if (!read_begin(may_wait)) return 0;
  int cap = ring_capacity.load(std::memory_order_acquire);
  if (cap == 0 || !pool) {
    read_end();
    if (settle) file_pending.store(false, std::memory_order_relaxed);
    return 0;
  }
  std::uint64_t ucap = static_cast<std::uint64_t>(cap);
  // Each buffer that has records for the file: a lane of the merge, whose
  // slot pointer follows its next record (no division per record).
  struct lane {
    std::uint64_t head;    // the stamp of its next record (0: unreadable, taken first and skipped)
    std::uint64_t at, hi;  // its next record, and the end of what this look takes
    std::uint64_t marked;  // taken as the buffer's mark says
    const slot *base;      // its first slot
    const slot *next;      // the slot of record at
    int b;
  };
  lane lanes[ring_buffers];
  int n_live = 0;
  std::uint64_t most = 0;  // records waiting in the fullest buffer
  const slot *pool_end_of[ring_buffers];
  for (int b = 0; b < ring_buffers; b++) {
    std::uint64_t hi = buffers[b].written.load(std::memory_order_acquire);
    std::uint64_t lo = buffers[b].taken.load(std::memory_order_acquire);
    if (lo > hi) lo = hi;
    if (hi - lo > ucap) lo = hi - ucap;  // records of another mode, long overwritten
    if (hi - lo > most) most = hi - lo;
    if (lo == hi) continue;
    lane &l = lanes[n_live++];
    l.b = b;
    l.at = l.marked = lo;
    l.hi = hi;
    l.base = &pool[static_cast<std::size_t>(b) * static_cast<std::size_t>(cap)];
    l.next = slot_of(b, lo, cap);
    pool_end_of[b] = l.base + cap;
    // The first records, read from their writer's cache all at once.
    for (std::uint64_t k = lo; k < hi && k < lo + take_ahead; k++) prefetch_record(b, k, cap);
    if (!peek_slot_stamp(l.next, lo, &l.head)) l.head = 0;
  }
  if (fullest) *fullest = static_cast<double>(most) / static_cast<double>(ucap);
  clock_reading clock = {};  // read when a record with a stamp comes
  bool clock_read = false;
  label_lengths known = {};
  const std::uint64_t mark_step = ucap / 4 ? ucap / 4 : 1;
  int count = 0;
  while (n_live) {
    int pick = 0;
    for (int i = 1; i < n_live; i++)
      if (lanes[i].head < lanes[pick].head) pick = i;
    lane &l = lanes[pick];
    int b = l.b;
    // The records ahead, read from their writer's cache meanwhile.
    if (l.at + take_ahead < l.hi) {
      const slot *ahead = l.next + take_ahead;
      if (ahead >= pool_end_of[b]) ahead -= cap;
      prefetch_slot(ahead);
    }
    slot copy;
    if (copy_used_at(l.next, l.at, &copy) && copy.for_file) {
      if (copy.stamp_kind != stamp_off) {
        if (!clock_read) {
          clock = read_clock(may_wait);
          clock_read = true;
        }
        if (!copy.shown_real) {
          std::int64_t real = real_of(clock, copy.stamp);
          if (real < file_last_real[b]) real = file_last_real[b];
          copy.shown_real = real;
        }
        file_last_real[b] = copy.shown_real;
      }
      std::size_t len = record_text(copy, file_text, clock, may_wait, file_text_most, &known);
      take(ctx, file_text, len);
      count++;
    }
    if (++l.at == l.hi) {
      mark_taken(b, l.hi, true);
      l = lanes[--n_live];
      continue;
    }
    if (++l.next == pool_end_of[b]) l.next = l.base;
    if (!peek_slot_stamp(l.next, l.at, &l.head)) l.head = 0;
    if (l.at - l.marked >= mark_step) mark_taken(b, l.marked = l.at, false);
  }
  read_end();
  if (settle) file_pending.store(false, std::memory_order_relaxed);
  return count;
}

// ===== Followers: a reader's place in every buffer =====

void ring_cursor_at_list(ring_cursor *c) {
  std::uint64_t hi[ring_buffers];
  for (std::int64_t &m : c->last_mono) m = 0;
  if (!read_begin(true)) return;
  int cap = ring_capacity.load(std::memory_order_acquire);
  if (cap == 0 || !pool) {
    for (int b = 0; b < ring_buffers; b++) c->next[b] = buffers[b].written.load(std::memory_order_acquire);
  } else {
    list_start(cap, ring_listed.load(std::memory_order_acquire), c->next, hi);
  }
  read_end();
}

bool ring_next(ring_cursor *c, ring_record *out, std::uint64_t *lost) {
  if (!read_begin(true)) return false;
  int cap = ring_capacity.load(std::memory_order_acquire);
  bool got = false;
  for (;;) {
    int pick = -1;
    std::uint64_t best = 0;
    for (int b = 0; b < ring_buffers; b++) {
      std::uint64_t w = buffers[b].written.load(std::memory_order_acquire);
      if (c->next[b] >= w) continue;
      std::uint64_t lo = cap && pool ? oldest_of(b, cap) : w;
      if (c->next[b] < lo) {  // gone before the reader came to them
        *lost += lo - c->next[b];
        c->next[b] = lo;
        if (c->next[b] >= w) continue;
      }
      std::uint64_t st;
      if (!peek_stamp(b, c->next[b], cap, &st)) {  // overwritten just now
        *lost += 1;
        c->next[b]++;
        b--;
        continue;
      }
      if (pick < 0 || st < best) pick = b, best = st;
    }
    if (pick < 0) break;
    slot copy;
    std::uint64_t k = c->next[pick]++;
    if (!copy_slot(pick, k, cap, &copy)) {
      *lost += 1;
      continue;
    }
    to_record(copy, pick, k, read_clock(false), out);
    // The counter's time is read anew for each record: a buffer's records,
    // whose stamps rise, never go back in it.
    if (out->mono_ns <= c->last_mono[pick]) out->mono_ns = c->last_mono[pick] + 1;
    c->last_mono[pick] = out->mono_ns;
    got = true;
    break;
  }
  read_end();
  return got;
}

std::uint64_t ring_unread(const ring_cursor *c) {
  std::uint64_t n = 0;
  for (int b = 0; b < ring_buffers; b++) {
    std::uint64_t w = buffers[b].written.load(std::memory_order_acquire);
    if (w > c->next[b]) n += w - c->next[b];
  }
  return n;
}

// ===== A record as a JSON line =====

// The kept values of a record, handed on as conversion_values hands a
// va_list's.
struct kept_values {
  const slot *sl;
};

static void walk_kept(void *ctx, value_fn each, void *each_ctx) {
  const slot &sl = *static_cast<kept_values *>(ctx)->sl;
  if (sl.kind == kept_text) return;
  char format[sizeof(slot::data) + 1];
  format_of(sl, format);
  unpacker u = {sl.data, sl.args_at};
  for (const char *p = std::strchr(format, '%'); p;) {
    conv_form s;
    if (!parse_conv(p, &s) || s.positional) break;
    p = std::strchr(s.end, '%');
    conv_args a;
    char str[ring_text + 1];
    int kind = fetch_kept(s, u, &a, str);
    if (kind == val_none) continue;
    conversion_value(s, kind, a, 0, each, each_ctx);
  }
}

// The names of the threads that made records, asked of the kernel at most
// every 100 ms per buffer (a thread that ended keeps the last one found).
struct thread_label {
  int tid;
  std::int64_t asked_at;
  char name[16];
};
static thread_label buffer_names[ring_buffers];

static void name_of(int b, int tid, std::int64_t now, char (&out)[16]) {
  thread_label &n = buffer_names[b];
  if (n.tid != tid || now - n.asked_at >= 100'000'000) {
    char name[16];
    thread_name(tid, name, sizeof name);
    bool gone = std::strcmp(name, "-") == 0;  // (or unnamed): a name found before stays
    if (n.tid != tid || !gone) std::memcpy(n.name, gone ? "" : name, gone ? 1 : sizeof name);
    n.tid = tid;
    n.asked_at = now;
  }
  std::memcpy(out, n.name, sizeof out);
}

std::size_t ring_json(const ring_record &rec, char *buf, std::size_t size) {
  slot sl;
  std::memcpy(&sl, rec.kept, sizeof sl);
  record_fields r;
  r.real_ns = rec.real_ns;
  r.mono_ns = rec.mono_ns;
  r.pid = process_id();
  r.tid = sl.tid;
  char thread[16];
  name_of(rec.buffer >= 0 && rec.buffer < ring_buffers ? rec.buffer : 0, sl.tid,
          clock_ns(CLOCK_MONOTONIC_COARSE), thread);
  r.thread = thread;
  // The label, and the message after it and its space.
  char body[ring_text + 1];
  sink t = {nullptr, body, sizeof body, 0};
  body[0] = '\0';
  record_body(t, sl);
  std::size_t len = t.len < ring_text ? t.len : ring_text;
  char label[ring_text + 1];
  std::size_t label_len = sl.label_ref ? strnlen(sl.label_ref, ring_text) : sl.label_len;
  std::memcpy(label, sl.label_ref ? sl.label_ref : sl.data, label_len);
  label[label_len] = '\0';
  r.label = sl.null_label ? nullptr : label;
  r.level = sl.level;
  // The site's fields, read safely: its object may have been unloaded since.
  char file[256], func[128];
  dbg_site site;
  r.file = r.func = nullptr;
  r.line = 0;
  if (sl.site && safe_read(&site, sl.site, sizeof site) == sizeof site) {
    if (site.file && safe_read_text(file, site.file, sizeof file)) r.file = file, r.line = site.line;
    if (site.func && safe_read_text(func, site.func, sizeof func)) r.func = func;
  }
  std::size_t skip = label_len + 1 <= len ? label_len + 1 : len;
  r.message = body + skip;
  r.message_len = len - skip;
  kept_values v = {&sl};
  bool cut = false;
  return json_line_walk(buf, size, r, walk_kept, &v, &cut);
}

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
  // The records for the file that the buffers hold are the parent's.
  for (thread_buffer &b : buffers) {
    b.taken.store(b.written.load(std::memory_order_relaxed), std::memory_order_relaxed);
    b.waiting.store(0, std::memory_order_relaxed);
  }
  unlocked_for_file.store(false, std::memory_order_relaxed);
  file_pending.store(false, std::memory_order_relaxed);
  flusher_napping.store(0, std::memory_order_relaxed);
  if (own_buffer > 0 && end_key_made)
    pthread_setspecific(end_key, reinterpret_cast<void *>(std::intptr_t{own_buffer}));
}

}  // namespace monitor
