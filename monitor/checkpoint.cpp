// checkpoint.cpp -- the checkpoint call dbg: wildcard matching of labels
// against the stop and trace lists, the watch check, trace records and stops.
#include "monitor.h"

#include <atomic>

#include "backtrace.h"
#include "console.h"
#include <cstring>

namespace monitor {

// ===== Pattern matching =====

int patmat(const char *str1, const char *str2) {
  while (*str1 && *str2 && (*str1 == *str2 || *str2 == '?')) {
    str1++;
    str2++;
  }
  if (*str1 == '\0') {
    while (*str2 == '?' || *str2 == '*') str2++;
    return *str2 == '\0';
  }
  return *str2 == '*';
}

int inlist(const lst list, const char *str) {
  for (int i = 0; i < lst_slots; i++)
    if (patmat(str, list[i])) return 1;
  return 0;
}

// ===== Published settings =====
// A silent checkpoint must not cost twenty calls of patmat, nor take a lock.
// Whenever the settings change, publish_settings compiles both lists into
// one table over positions and characters, together with the level and the
// watch mode, in the bank that no checkpoint is told to use, and then
// publishes that bank with one store.  match_lists then runs patmat for all
// twenty patterns at once, one table step per character of the label: bit k
// of a set stands for stop slot k (k < 10) or trace slot k - 10.  The pass
// reads the label's current text up to the character that decides, and
// never past its NUL.
//
// A checkpoint reads the published word, decides on its bank, and reads the
// word again: when it changed meanwhile, the bank may have been rebuilt under
// it, and it decides again.  So it sees the settings of one publication,
// never a mix, and writes nothing.  Every word of a bank is an atomic read
// with acquire order (a plain load on x86-64): a bank word written by a later
// publication makes that publication's word visible to the second read.

enum : int {
  hit_stop = 1,   // the label matches the stop list
  hit_trace = 2,  // the label matches the trace list and its level passes
  hit_watch = 4,  // watch mode A: every checkpoint checks the watches
  hit_halt = 8,   // a prompt is open: the checkpoint waits for it
  hit_break = 16, // a break-in is asked for: the checkpoint stops whatever its label
};

constexpr std::uint32_t stop_set = (1u << lst_slots) - 1;
constexpr std::uint32_t trace_set = stop_set << lst_slots;

typedef std::atomic<std::uint64_t> astep;

struct bank {
  // One step of the match at position i on character c: the low half holds
  // the patterns that go on (their character i is c, or ?), the high half
  // those that match where they stop here (a * at i, or at the label's NUL
  // a rest of only ? and *).  A pattern keeps to 39 characters, so none goes
  // on from position 39, and none goes on at a NUL.
  astep step[lst_width][256];
  // The literal text that every pattern of a set begins with: a label that
  // differs from it anywhere in it matches none of them.  [0]: the stop
  // list, [1]: both lists.
  std::atomic<char> common[2][lst_width];
  std::atomic<int> common_len[2];
  std::atomic<int> level;     // dbg_level as published
  std::atomic<int> mon_mode;  // dbg_mon_mode as published
};

alignas(64) static bank banks[2];

// The published word: bit 0 the bank in use, bit 1 set while a prompt is
// open, bit 2 set while a break-in waits for a checkpoint, the generation
// above them.  0 until dbg_init publishes.  Every change is one
// compare-exchange, as a signal handler sets the break-in bit at any time.
constexpr std::uint64_t bank_bit = 1, halt_bit = 2, break_bit = 4, gen_step = 8;
alignas(64) static std::atomic<std::uint64_t> published;
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The same generation as the call sites' caches read it (<monitor/dbg.h>):
// shifted above the 17 bits of a level, and held at its largest value once
// it gets there, so that it never wraps; a cache never stores that value,
// so from then on caches only ever miss.  Stored before the published word,
// so that a cache filled under the settings before never passes after it.
extern "C" unsigned long long dbg_silence_key;
unsigned long long dbg_silence_key;
constexpr int level_bits = 17;
constexpr std::uint64_t key_gen_max = (std::uint64_t{1} << (64 - level_bits)) - 1;

static std::uint64_t key_of(std::uint64_t word) {
  std::uint64_t gen = word / gen_step;
  return (gen < key_gen_max ? gen : key_gen_max) << level_bits;
}

// Raises the key to the one of `word` before the word is published: a key
// only grows, so a cache filled under earlier settings never passes later.
static void raise_key(std::uint64_t word) {
  unsigned long long key = key_of(word);
  unsigned long long now = __atomic_load_n(&dbg_silence_key, __ATOMIC_SEQ_CST);
  while (now < key && !__atomic_compare_exchange_n(&dbg_silence_key, &now, key, true,
                                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

// One try at replacing the published word `now` by `want`, the key raised
// first; false (with `now` read again) when the word changed meanwhile.
static bool exchange_published(std::uint64_t &now, std::uint64_t want) {
  raise_key(want);
  return published.compare_exchange_weak(now, want, std::memory_order_seq_cst, std::memory_order_acquire);
}

static constexpr auto acq = std::memory_order_acquire;
static constexpr auto rel = std::memory_order_release;

// The pattern sets of one bank while it is compiled: publishers take turns
// (the prompt, or the lock of dbg_quit), so one scratch copy serves them.
static std::uint32_t stay[lst_width][256];  // patterns whose character i is c, or ?
static std::uint32_t star[lst_width];       // patterns with a * at i
static std::uint32_t rest_wild[lst_width];  // patterns whose rest from i is only ? and *

static void compile(const char *p, std::uint32_t bit) {
  int len = static_cast<int>(std::strlen(p));  // a slot keeps to 39 characters
  for (int i = len; i >= 0 && (i == len || p[i] == '?' || p[i] == '*'); i--) rest_wild[i] |= bit;
  for (int i = 0; i < len; i++) {
    if (p[i] == '?')
      for (int c = 1; c < 256; c++) stay[i][c] |= bit;
    else
      stay[i][static_cast<unsigned char>(p[i])] |= bit;  // a * in the label meets a * here
    if (p[i] == '*') star[i] |= bit;
  }
}

// The length of the literal text that p and prefix both begin with.
static int shared(const char *p, const char *prefix, int len) {
  int i = 0;
  while (i < len && p[i] && p[i] == prefix[i] && p[i] != '?' && p[i] != '*') i++;
  return i;
}

static void find_common(bank &b) {
  const char *first = dbg_stop[0];
  int len[2];
  len[0] = shared(first, first, lst_width - 1);
  for (int k = 1; k < lst_slots; k++) len[0] = shared(dbg_stop[k], first, len[0]);
  len[1] = len[0];
  for (int k = 0; k < lst_slots; k++) len[1] = shared(dbg_trc[k], first, len[1]);
  for (int j = 0; j < 2; j++) {
    for (int i = 0; i < lst_width; i++) b.common[j][i].store(i < len[j] ? first[i] : '\0', rel);
    b.common_len[j].store(len[j], rel);
  }
}

void publish_settings() {
  std::uint64_t now = published.load(acq);
  bank &b = banks[(now & bank_bit) ^ 1];
  std::memset(stay, 0, sizeof stay);
  std::memset(star, 0, sizeof star);
  std::memset(rest_wild, 0, sizeof rest_wild);
  find_common(b);
  for (int k = 0; k < lst_slots; k++) {
    compile(dbg_stop[k], 1u << k);
    compile(dbg_trc[k], 1u << (k + lst_slots));
  }
  for (int i = 0; i < lst_width; i++)
    for (int c = 0; c < 256; c++) {
      std::uint32_t ends = c == 0 ? rest_wild[i] : star[i] & ~stay[i][c];
      b.step[i][c].store(std::uint64_t{ends} << 32 | stay[i][c], rel);
    }
  b.level.store(dbg_level, rel);
  b.mon_mode.store(dbg_mon_mode, rel);
  // Only publishers change the bank bit, one at a time; a break-in may come
  // in between, so the other bits are taken as they are at the exchange.
  std::uint64_t flipped = (now & bank_bit) ^ 1;
  while (!exchange_published(now, ((now & ~bank_bit) + gen_step) | flipped)) {
  }
}

std::uint64_t settings_generation() { return published.load(acq) / gen_step; }

// Opens or closes the all-stop: one store, with a new generation, so that a
// checkpoint deciding meanwhile decides again.
void publish_halt(bool halt) {
  std::uint64_t now = published.load(acq);
  while (!exchange_published(now, ((now & ~halt_bit) + gen_step) | (halt ? halt_bit : 0))) {
  }
}

int publish_break(bool even_at_prompt) {
  std::uint64_t now = published.load(acq);
  for (;;) {
    if (now == 0) return break_at_prompt;  // dbg_init has not run: nothing to stop
    if (now & break_bit) return break_pending;
    if ((now & halt_bit) && !even_at_prompt) return break_at_prompt;
    if (exchange_published(now, (now + gen_step) | break_bit)) return break_set;
  }
}

bool halt_published() { return (published.load(acq) & halt_bit) != 0; }

// A checkpoint has stopped for the break-in.
static void clear_break() {
  std::uint64_t now = published.load(acq);
  while ((now & break_bit) && !exchange_published(now, (now & ~break_bit) + gen_step)) {
  }
}

// The lists among `want` (hit_stop, hit_trace) that the label matches: what
// inlist gives for each.  As in patmat, a pattern goes along while its
// characters equal the label's or are ?; where it stops, a * matches the
// rest of the label, and at the label's end only ? and * may remain.  The
// table loop ends when no pattern goes on: at the NUL at the latest.
static inline int match_lists(const bank &b, const char *label, int want) {
  std::uint64_t going = (want & hit_stop ? stop_set : 0) | (want & hit_trace ? trace_set : 0);
  std::uint64_t matched = 0;
  // Along the common text every pattern goes on or stops at a literal: no
  // match can come from there, and one compare a character is enough.
  const int j = want & hit_trace ? 1 : 0;
  const std::atomic<char> *common = b.common[j];
  const char *p = label, *common_end = label + b.common_len[j].load(acq);
  // Four characters a turn, each compared before the next is read.
  for (; common_end - p >= 4; p += 4, common += 4)
    if (p[0] != common[0].load(std::memory_order_relaxed) ||
        p[1] != common[1].load(std::memory_order_relaxed) ||
        p[2] != common[2].load(std::memory_order_relaxed) ||
        p[3] != common[3].load(std::memory_order_relaxed))
      return 0;
  for (; p < common_end; p++, common++)
    if (*p != common->load(std::memory_order_relaxed)) return 0;
  for (const astep(*row)[256] = b.step + (p - label); going; p++, row++) {
    std::uint64_t step = (*row)[static_cast<unsigned char>(*p)].load(std::memory_order_relaxed);
    matched |= going & (step >> 32);
    going &= step;
  }
  return (matched & stop_set ? hit_stop : 0) | (matched & trace_set ? hit_trace : 0);
}

// What the checkpoint of this label and level is to do under the settings
// published now: hit_ bits, 0 for a silent checkpoint.
static inline int decide(const char *label, int level) {
  for (;;) {
    std::uint64_t word = published.load(acq);
    if (word == 0) return 0;  // dbg_init has not run
    int hits = 0;
    if (__builtin_expect((word & (halt_bit | break_bit)) != 0, 0)) {  // one test for both
      if (word & halt_bit) return hit_halt;
      hits = hit_break;
    }
    const bank &b = banks[word & bank_bit];
    hits |= match_lists(b, label ? label : "",
                        level <= b.level.load(acq) ? hit_stop | hit_trace : hit_stop);
    if (b.mon_mode.load(acq) == mode_all) hits |= hit_watch;
    if (published.load(std::memory_order_relaxed) == word) return hits;
  }
}

__attribute__((noinline)) bool label_silent(const char *label, int level) {
  return decide(label, level) == 0;
}

// Silence is monotone in the level: a label in neither list is silent at
// every level, one in the trace list alone at every level above the
// threshold, one in the stop list (or any label in watch mode A) at none.
// So one word holds the decision for every level: the key of the settings
// decided on, and 65536 less the least silent level biased by 32768.
bool label_silence(const char *label, int level, std::uint64_t *cache) {
  *cache = 0;
  for (;;) {
    std::uint64_t word = published.load(acq);
    if (word == 0) return true;  // dbg_init has not run: silent, but not for later
    if (word & (halt_bit | break_bit)) return false;  // the prompt, or a break-in, waits
    const bank &b = banks[word & bank_bit];
    int hits = match_lists(b, label ? label : "", hit_stop | hit_trace);
    int threshold = b.level.load(acq);
    bool watch_all = b.mon_mode.load(acq) == mode_all;
    if (published.load(std::memory_order_relaxed) != word) continue;
    // The least silent level, biased: 0 for every level, 65536 for none.
    bool never = (hits & hit_stop) || watch_all;
    std::uint64_t least = never ? 65536
                          : hits & hit_trace ? static_cast<std::uint64_t>(threshold + 1 + 32768)
                                             : 0;
    std::uint64_t key = key_of(word);
    if (key < (key_gen_max << level_bits)) *cache = key | (65536 - least);
    return !never && (!(hits & hit_trace) || level > threshold);
  }
}

// ===== Watch check =====

void wtch_rpt(std::int32_t old, void *ptr) {
  std::int32_t now = 0;
  safe_read(&now, ptr, sizeof now);
  std::fputs("\nWATCH: ", dbg_stream);
  std::fprintf(dbg_stream, " %s old = %lx, new = %lx", atext(ptr).s,
               static_cast<unsigned long>(static_cast<std::uint32_t>(old)),
               static_cast<unsigned long>(static_cast<std::uint32_t>(now)));
}

int watch() {
  void *const addr[3] = {dbg_pt1, dbg_pt2, dbg_pt3};
  std::int32_t *const old[3] = {&dbg_old1, &dbg_old2, &dbg_old3};
  std::int32_t now[3];
  bool ok[3];
  safe_read_words(addr, now, ok);
  int result = 1;
  for (int i = 0; i < 3; i++) {
    // A slot that is off, or whose memory cannot be read, counts as unchanged.
    if (!addr[i] || !ok[i] || now[i] == *old[i]) continue;
    result = 0;
    wtch_rpt(*old[i], addr[i]);
    *old[i] = now[i];
  }
  return result;
}

// ===== Trace records =====

// Bytes of a record that is formatted once, on the checkpoint's own stack,
// for the console and the trace file; a longer one is written piece by piece,
// under the lock all the same.
constexpr std::size_t record_max = 2048;

// Formats "\n<name> <message>" into rec; its length, or 0 when it does not
// fit (then the record is written piece by piece, as streams take it).
static std::size_t format_record(char (&rec)[record_max], const char *name, const char *format,
                                 va_list args) {
  std::size_t n = std::strlen(name);
  if (n + 2 >= sizeof rec) return 0;
  rec[0] = '\n';
  std::memcpy(rec + 1, name, n);
  rec[n + 1] = ' ';
  std::size_t room = sizeof rec - (n + 2);
  va_list ap;
  va_copy(ap, args);
  int m = dbg_vsnprintf(rec + n + 2, room, format, ap);
  va_end(ap);
  if (m < 0 || static_cast<std::size_t>(m) >= room) return 0;
  return n + 2 + static_cast<std::size_t>(m);
}

// Writes a record on the console alone: straight into the monitor stream.
static void console_record(const char *label, const char *format, va_list args) {
  FILE *f = dbg_stream;
  flockfile(f);
  putc_unlocked('\n', f);
  fputs_unlocked(label, f);
  putc_unlocked(' ', f);
  va_list ap;
  va_copy(ap, args);
  dbg_vfprintf(f, format, ap);
  va_end(ap);
  funlockfile(f);
}

// Writes the trace record of a selected trace point: in the ring, then on the
// console (not in trace mode R), and in trace modes F and A in the trace file
// too.  False when the trace file cannot be opened: the checkpoint then ends
// at once.
static bool write_record(const char *stop, const char *format, va_list args) {
  ring_keep(stop, format, args);
  if (dbg_trc_mode == mode_ring) return true;
  if (dbg_trc_mode != mode_file && dbg_trc_mode != mode_all) {
    if (stop) console_record(stop, format, args);
    return true;
  }
  // The same text twice: formatted once, when it fits the buffer.
  char rec[record_max];
  const char *name = stop ? stop : "(null)";
  std::size_t len = format_record(rec, name, format, args);
  if (stop) {
    if (len) std::fwrite(rec, 1, len, dbg_stream);
    else console_record(stop, format, args);
  }
  va_list ap;
  va_copy(ap, args);
  bool opened = trc_record(len ? rec : nullptr, len, name, format, ap);
  va_end(ap);
  return opened;
}

// ===== The checkpoint =====

// The counts and the record of a checkpoint that the settings select, under
// the lock, down to the stop message; returns whether a stop is due.
static bool count_and_record(const char *stop, int hits, const char *format, va_list args) {
  bool due = false;

  if ((hits & hit_watch) && watch() != 1) due = true;

  if (hits & hit_stop) {
    if (dbg_mon_mode == mode_stop) watch();
    if (dbg_stp_skip != 0)
      count_down(&dbg_stp_skip);
    else
      due = true;
  }

  if (hits & hit_trace) {  // found only when the level passed
    dbg_count = static_cast<std::int16_t>((dbg_count + 1) % dbg_gran);
    if (dbg_count != 0 || dbg_trc_skip != 0) {
      if (dbg_trc_skip != 0) count_down(&dbg_trc_skip);
    } else {
      if (dbg_mon_mode == mode_trace && watch() != 1) due = true;
      if (format && !write_record(stop, format, args))
        return false;  // "Cannot open" ends the checkpoint, stop or not
    }
  }
  if (hits & hit_break) {
    due = true;
    clear_break();
  }
  if (due) std::fprintf(dbg_stream, "\nSTOPPED AT %s", stop ? stop : "(null)");
  return due;
}

// True when a checkpoint of this decision may stop.  The first one loads
// what BT needs (bt_load) before it takes the lock, while no prompt is open:
// once a prompt holds other threads, one of them may hold the dynamic
// loader's lock, which loading needs.
static bool may_stop(int hits) {
  if (hits & hit_halt) return false;  // not while another prompt holds the threads
  return (hits & (hit_stop | hit_break | hit_watch)) != 0 ||
         ((hits & hit_trace) && dbg_mon_mode == mode_trace);
}

// Everything after the decision, for a checkpoint that matched a list, runs
// watch mode A or met an open prompt.  Kept out of the checkpoint's own
// function so that its silent path stays short; it returns whether this
// thread now holds the prompt, before the command loop runs, so that a stack
// walk finds that function's frame right below the host's.
__attribute__((noinline)) static bool checkpoint(const char *stop, int level, const char *format,
                                                 va_list args) {
  if (!bt_loaded() && may_stop(decide(stop, level))) bt_load();
  enter_checkpoint(stop);  // after any open prompt has closed
  // Decided again: the settings may have changed while the thread waited.
  int hits = decide(stop, level);
  bool due = (hits & ~hit_halt) != 0 && count_and_record(stop, hits, format, args);
  leave_checkpoint(due);
  return due;
}

// What an entry of the host's (dbg, a site's entry) does once its decision
// says the checkpoint is not silent: the checkpoint, then the prompt if a
// stop is due.  Inlined into each entry, so that the command loop is called
// from the entry's own frame, right below the host's, as a stack walk
// expects; `return_address` is the entry's, where BT begins.
__attribute__((always_inline)) static inline void enter_from_host(const char *stop, int level,
                                                                  const char *format, va_list args,
                                                                  void *return_address) {
  if (in_monitor()) return;  // reached from a signal handler inside the monitor
  errno_keeper keep;         // a record's %m still sees the host's errno
  if (!checkpoint(stop, level, format, args)) return;
  bt_note_stop(return_address);
  dbg_cmds(stop);
  close_prompt();
}

// The checkpoint.  Its silent path is the decision alone; everything else is
// done by checkpoint(), and the command loop is called from here, so that a
// stack walk finds this frame right below the host's.
// A label in the main program's read-only memory cannot change, so its
// decision is cached by its address (address_silent); the range test comes
// first, so that other labels pay no more than it.
extern "C" DBG_FRAME void(dbg)(const char *stop, int level, const char *format, ...) {
  if (in_label_range(stop) ? address_silent(stop, level) : label_silent(stop, level)) return;
  va_list args;
  va_start(args, format);
  enter_from_host(stop, level, format, args, __builtin_return_address(0));
  va_end(args);
}

// ===== Call sites =====

// A site whose label is not a literal keeps the label and level it was last
// called with, for SITES; each is written only when it changes, so that
// threads at one site do not fight over its line.
static void note_call(dbg_site *site, const char *stop, int level) {
  if (__atomic_load_n(&site->last, __ATOMIC_RELAXED) != stop)
    __atomic_store_n(&site->last, stop, __ATOMIC_RELAXED);
  if (!(site->flags & DBG_SITE_CONST_LEVEL) && __atomic_load_n(&site->level, __ATOMIC_RELAXED) != level)
    __atomic_store_n(&site->level, level, __ATOMIC_RELAXED);
  if (!__atomic_load_n(&site->ran, __ATOMIC_RELAXED)) __atomic_store_n(&site->ran, 1, __ATOMIC_RELAXED);
}

// The decision of a site (<monitor/dbg.h>).  A literal's text cannot change,
// so its decision is kept in the site's silence word until the settings
// change; any other label is matched on its text of now.
extern "C" int dbg_site_silent(dbg_site *site, const char *stop, int level) {
  if (!(site->flags & DBG_SITE_LITERAL)) {
    note_call(site, stop, level);
    return decide(stop, level) == 0;
  }
  // A word decided under the settings of now that did not pass says that
  // the checkpoint is not silent at this level: no need to match again (the
  // checkpoint decides once more under the lock in any case).
  std::uint64_t word = __atomic_load_n(&site->silent, __ATOMIC_RELAXED);
  std::uint64_t key = __atomic_load_n(&dbg_silence_key, __ATOMIC_RELAXED);
  if (word >= (key | dbg_level_key_(level))) return 1;
  if (key != 0 && word >> level_bits == key >> level_bits) return 0;
  std::uint64_t cache;
  bool silent = label_silence(stop, level, &cache);
  if (cache && word != cache) __atomic_store_n(&site->silent, cache, __ATOMIC_RELAXED);
  return silent;
}

// The checkpoint of a site that is not silent (<monitor/dbg.h>): for a
// literal label whose inline test missed, the site's decision first, which
// refreshes its silence word; then all that dbg does.  Its frame stands
// where dbg's would.
extern "C" DBG_FRAME void dbg_site_call_(dbg_site *site, const char *stop, int level,
                                         const char *format, ...) {
  // A site whose label is not a literal comes here only once dbg_site_silent
  // has found it not silent; the checkpoint decides again under its lock.
  if ((site->flags & DBG_SITE_LITERAL) && dbg_site_silent(site, stop, level)) return;
  va_list args;
  va_start(args, format);
  enter_from_host(stop, level, format, args, __builtin_return_address(0));
  va_end(args);
}

}  // namespace monitor
