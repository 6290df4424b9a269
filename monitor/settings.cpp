// SPDX-License-Identifier: MIT
// settings.cpp -- the settings that checkpoints decide on, and their
// publication: every write of a setting goes through here, and each change
// is published whole (the banks, the published word with its halt and
// break-in bits, the call sites' key), with the decision that reads it and
// the wildcard matching of labels (patmat).
#include "settings.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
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

// ===== The settings =====

namespace settings_owner {
settings_state state;
}
using settings_owner::state;

static void empty_lists() {
  for (int i = 0; i < lst_slots; i++) {
    state.saved.dbg_stop[i][0] = '\0';
    state.saved.dbg_trc[i][0] = '\0';
  }
}

void settings_start() {
  empty_lists();
  std::strcpy(state.saved.dbg_trc[0], "*");
  state.saved.dbg_stp_skip = 0;
  state.saved.dbg_trc_skip = 0;
  state.saved.dbg_level = 0;
  state.saved.dbg_gran = 1;
  state.saved.dbg_count = 0;
  state.saved.dbg_mon_mode = mode_off;
  state.saved.dbg_stk_mode = mode_off;
  state.dbg_trc_mode = mode_console;
  __atomic_store_n(&state.record_stamp, 0, __ATOMIC_RELAXED);  // stamp_off (read by records without the lock)
  for (void *&pt : state.saved.pt) pt = nullptr;
  publish_settings();
}

void settings_switch_off() {
  empty_lists();
  state.saved.dbg_level = 0;
  state.saved.dbg_mon_mode = mode_off;
  state.saved.dbg_stk_mode = mode_off;
  publish_settings();
}

void set_pattern(int list, int slot, const char *text) {
  std::strcpy((list == list_stop ? state.saved.dbg_stop : state.saved.dbg_trc)[slot], text);
  publish_settings();
}

void set_level(std::int16_t level) {
  state.saved.dbg_level = level;
  publish_settings();
}

void set_watch_mode(std::int16_t mode) {
  state.saved.dbg_mon_mode = mode;
  publish_settings();
}

void set_watch_slot(int i, void *addr, std::int32_t value) {
  state.saved.pt[i] = addr;
  state.saved.old[i] = value;
  publish_settings();
}

void set_stack_mode(std::int16_t mode) {
  state.saved.dbg_stk_mode = mode;
  publish_settings();
}

void set_gran(std::int16_t gran) {
  state.saved.dbg_gran = gran;
  publish_settings();
}

void set_trace_mode(std::int16_t mode) {
  state.dbg_trc_mode = mode;
  publish_settings();
}

void set_stamp(int stamp) {
  __atomic_store_n(&state.record_stamp, stamp, __ATOMIC_RELAXED);  // (read by records without the lock)
  publish_settings();
}

void set_stop_skip(std::int16_t n) { state.saved.dbg_stp_skip = n; }

void set_trace_skip(std::int16_t n) { state.saved.dbg_trc_skip = n; }

// ===== The status file's fields =====

#define SAVED_FIELD(field, kind, count, min, max, nonzero, line) \
  {#field, kind, offsetof(saved_settings, field), count, min, max, nonzero, line}
constexpr long i16_min = INT16_MIN, i16_max = INT16_MAX, i32_min = INT32_MIN, i32_max = INT32_MAX;
const saved_field saved_fields[] = {
    SAVED_FIELD(dbg_stp_skip, field_int16, 1, i16_min, i16_max, false, 1),
    SAVED_FIELD(dbg_trc_skip, field_int16, 1, i16_min, i16_max, false, 2),
    SAVED_FIELD(dbg_level, field_int16, 1, i16_min, i16_max, false, 3),
    SAVED_FIELD(dbg_gran, field_int16, 1, i16_min, i16_max, true, 4),
    SAVED_FIELD(dbg_count, field_int16, 1, i16_min, i16_max, false, 5),
    SAVED_FIELD(dbg_mon_mode, field_int16, 1, i16_min, i16_max, false, 6),
    SAVED_FIELD(dbg_stk_mode, field_int16, 1, i16_min, i16_max, false, 7),
    SAVED_FIELD(pt, field_addr, 3, 0, 0, false, 8),
    SAVED_FIELD(old, field_int32, 3, i32_min, i32_max, false, 11),
    SAVED_FIELD(dbg_stop, field_pattern, lst_slots, 0, 0, false, 14),
    SAVED_FIELD(dbg_trc, field_pattern, lst_slots, 0, 0, false, 24),
};
#undef SAVED_FIELD
const int saved_field_count = sizeof saved_fields / sizeof saved_fields[0];

static std::size_t value_size(field_kind kind) {
  switch (kind) {
    case field_int16: return sizeof(std::int16_t);
    case field_addr: return sizeof(void *);
    case field_int32: return sizeof(std::int32_t);
    case field_pattern: return lst_width;
  }
  return 0;
}

void *field_value(saved_settings &s, const saved_field &f, int k) {
  return reinterpret_cast<char *>(&s) + f.offset + static_cast<std::size_t>(k) * value_size(f.kind);
}

const void *field_value(const saved_settings &s, const saved_field &f, int k) {
  return reinterpret_cast<const char *>(&s) + f.offset +
         static_cast<std::size_t>(k) * value_size(f.kind);
}

void settings_copy(saved_settings *s) { *s = state.saved; }

void settings_take(const saved_settings &s) {
  state.saved = s;
  publish_settings();
}

// ===== Published settings =====
// (The protocol and the silence word as a whole: docs/internals.md.)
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
// open, bit 2 set while a break-in waits for a checkpoint, bit 3 set while a
// child of fork waits for a checkpoint to start its listener, the generation
// above them.  0 until dbg_init publishes.  Every change is one
// compare-exchange, as a signal handler sets the break-in bit at any time.
constexpr std::uint64_t bank_bit = 1, halt_bit = 2, break_bit = 4, listen_bit = 8;
using settings_owner::gen_step;
constexpr std::uint64_t attention_bits = halt_bit | break_bit | listen_bit;
namespace settings_owner {
alignas(64) std::atomic<std::uint64_t> published;
}
using settings_owner::published;
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The same generation as the call sites' caches read it (<monitor/dbg.h>):
// shifted above the 17 bits of a level, and held at its largest value once
// it gets there, so that it never wraps; a cache never stores that value,
// so from then on caches only ever miss.  Stored before the published word,
// so that a cache filled under the settings before never passes after it.
extern "C" unsigned long long dbg_silence_key;
unsigned long long dbg_silence_key;

static std::uint64_t key_of(std::uint64_t word) { return settings_key_of(word / gen_step); }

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

// ===== The sites' gates: the publication's side =====
// Every publication decides the gate of every literal site at a constant
// level (<monitor/dbg.h>) on the settings just published; a prompt's
// opening and a break-in shut them all first.  The sites' table walks them
// (sites.cpp, through the two functions it hands over here); these are the
// lock that publishers take turns under, and the answers they walk on.

static pthread_mutex_t publishers = PTHREAD_MUTEX_INITIALIZER;
static void (*gates_shut_walk)();    // every gate shut; async-signal-safe
static void (*gates_decide_walk)();  // every gate decided on the settings of now

void publication_lock() { pthread_mutex_lock(&publishers); }
void publication_unlock() { pthread_mutex_unlock(&publishers); }

void gates_walks(void (*shut)(), void (*decide)()) {
  gates_shut_walk = shut;
  gates_decide_walk = decide;
}

static void gates_shut() {
  if (gates_shut_walk) gates_shut_walk();
}

static void gates_decide() {
  if (gates_decide_walk) gates_decide_walk();
}

bool gates_may_open(std::uint64_t *word) {
  *word = published.load(std::memory_order_seq_cst);
  return *word != 0 && !(*word & attention_bits);
}

bool gates_still_open(std::uint64_t word) {
  return published.load(std::memory_order_seq_cst) == word;
}

static std::atomic<void (*)()> publication_look;

void on_publication(void (*look)()) { publication_look.store(look, std::memory_order_release); }

static void look_after_publication() {
  if (void (*look)() = publication_look.load(std::memory_order_acquire)) look();
}

void publish_settings() {
  publication_lock();
  gates_shut();  // until the sites are decided on the new settings
  std::uint64_t now = published.load(acq);
  bank &b = banks[(now & bank_bit) ^ 1];
  // The rows up to the longest pattern's end: no pattern goes on at its own
  // end, so the match never reads a row past it (with the defaults, "*":
  // two rows of the forty).
  int rows = 0;
  for (int k = 0; k < lst_slots; k++) {
    int stop_len = static_cast<int>(strnlen(dbg_stop[k], lst_width - 1));
    int trace_len = static_cast<int>(strnlen(dbg_trc[k], lst_width - 1));
    rows = std::max(rows, std::max(stop_len, trace_len) + 1);
  }
  std::memset(stay, 0, sizeof stay[0] * static_cast<std::size_t>(rows));
  std::memset(star, 0, sizeof star);
  std::memset(rest_wild, 0, sizeof rest_wild);
  find_common(b);
  for (int k = 0; k < lst_slots; k++) {
    compile(dbg_stop[k], 1u << k);
    compile(dbg_trc[k], 1u << (k + lst_slots));
  }
  for (int i = 0; i < rows; i++)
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
  gates_decide();
  publication_unlock();
  look_after_publication();
}

std::uint64_t settings_key() { return key_of(published.load(acq)); }

// Opens or closes the all-stop: one store, with a new generation, so that a
// checkpoint deciding meanwhile decides again.
void publish_halt(bool halt) {
  publication_lock();
  if (halt) gates_shut();  // before the word says so: no site passes from then on
  std::uint64_t now = published.load(acq);
  while (!exchange_published(now, ((now & ~halt_bit) + gen_step) | (halt ? halt_bit : 0))) {
  }
  if (!halt) gates_decide();
  publication_unlock();
  look_after_publication();
}

int publish_break(bool even_at_prompt) {
  std::uint64_t now = published.load(acq);
  for (;;) {
    if (now == 0) return break_at_prompt;  // dbg_init has not run: nothing to stop
    if (now & break_bit) return break_pending;
    if ((now & halt_bit) && !even_at_prompt) return break_at_prompt;
    if (exchange_published(now, (now + gen_step) | break_bit)) {
      gates_shut();  // lock-free: a signal handler may be here
      return break_set;
    }
  }
}

bool halt_published() { return (published.load(acq) & halt_bit) != 0; }

void publish_listen(bool pending) {
  publication_lock();
  if (pending) gates_shut();  // every site calls in, up to the checkpoint that starts it
  std::uint64_t now = published.load(acq);
  while (now != 0 &&
         !exchange_published(now, ((now & ~listen_bit) + gen_step) | (pending ? listen_bit : 0))) {
  }
  if (!pending) gates_decide();
  publication_unlock();
}

bool listen_published() { return (published.load(acq) & listen_bit) != 0; }

// The child of a fork holds no prompt and no break-in of its parent's: a
// thread that reaches a checkpoint there decides on the settings alone.
void settings_after_fork() {
  pthread_mutex_init(&publishers, nullptr);  // a publisher of the parent's is not here
  std::uint64_t now = published.load(acq);
  if (now == 0) return;
  std::uint64_t want = (now & ~attention_bits) + gen_step;
  raise_key(want);
  published.store(want, std::memory_order_seq_cst);
}

// A checkpoint has stopped for the break-in.
void clear_break() {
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
int published_watch_mode() {
  return banks[published.load(acq) & bank_bit].mon_mode.load(acq);
}

int decide(const char *label, int level) {
  for (;;) {
    std::uint64_t word = published.load(acq);
    if (word == 0) return 0;  // dbg_init has not run
    int hits = 0;
    if (__builtin_expect((word & attention_bits) != 0, 0)) {  // one test for all three
      if (word & halt_bit) return hit_halt;
      hits = (word & break_bit ? hit_break : 0) | (word & listen_bit ? hit_listen : 0);
    }
    const bank &b = banks[word & bank_bit];
    hits |= match_lists(b, label ? label : "",
                        level <= b.level.load(acq) ? hit_stop | hit_trace : hit_stop);
    if (b.mon_mode.load(acq) == mode_all) hits |= hit_watch;
    if (published.load(std::memory_order_relaxed) == word) return hits;
  }
}

bool gate_silent(std::uint64_t word, const char *label, int level) {
  const bank &b = banks[word & bank_bit];
  if (b.mon_mode.load(acq) == mode_all) return false;
  int want = level <= b.level.load(acq) ? hit_stop | hit_trace : hit_stop;
  return match_lists(b, label ? label : "", want) == 0;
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
    if (word & attention_bits) return false;  // the prompt, a break-in or a listener waits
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

}  // namespace monitor
