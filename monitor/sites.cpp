// SPDX-License-Identifier: MIT
// sites.cpp -- the call sites: every object's table of site records and
// their gates, a site's decision cache (dbg_site_silent: the silence word of
// a literal label, the kept text of any other), the cache of the function
// dbg by label address, and the SITES listing.  The matching itself is the
// settings' (settings.cpp).
#include <link.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "settings.h"
#include "monitor.h"
#include "saferead.h"
#include "sites.h"

namespace monitor {

// ===== The objects' site tables =====
// Each object that includes <monitor/dbg.h> (the program, every shared
// object) attaches its own section monitor_sites from a constructor that the
// header gives it, and detaches it from a destructor when it is unloaded.
// The node lives in the object itself, so any number of objects fit.

static pthread_mutex_t objects_lock = PTHREAD_MUTEX_INITIALIZER;  // changes of the list below
// The objects attached, the latest first.  Read without the lock by
// gates_shut_all (from a signal handler too): a node is complete before it
// is linked, and a detached one is left alone until no such walk is in it.
static dbg_site_object *objects;
static std::atomic<int> lockless_walks;  // gates_shut_all's walks under way
static unsigned texts_touched;             // what touch_texts read, kept so that it reads

static void gates_decide(const dbg_site_object *object);
static void gates_decide_all();

static dbg_site_object *next_of(const dbg_site_object *o) {
  return __atomic_load_n(&o->next, __ATOMIC_ACQUIRE);
}

static void touch_texts(const dbg_site_object *object) {
  unsigned sum = 0;
  for (dbg_site **entry = object->start; entry < object->stop; entry++)
    if (const dbg_site *site = *entry) {
      if (site->file) sum += static_cast<unsigned char>(site->file[0]);
      if (site->label) sum += static_cast<unsigned char>(site->label[0]);
    }
  __atomic_store_n(&texts_touched, sum, __ATOMIC_RELAXED);
}

extern "C" void dbg_sites_attach(dbg_site_object *object, dbg_site **start, dbg_site **stop) {
  if (!object || !start || stop <= start) return;  // an object without sites
  publication_lock();  // no publication meanwhile: the new sites are decided on the settings of now
  pthread_mutex_lock(&objects_lock);
  if (!object->attached) {  // every translation unit's constructor calls this
    object->start = start;
    object->stop = stop;
    object->next = objects;
    object->attached = 1;
    // A tracer reads a probe's label and file name in the kernel, which
    // cannot bring a page in: read each once, so that their pages are there.
    touch_texts(object);
    // Linked first, so that a break-in's walk from now on shuts its gates too.
    __atomic_store_n(&objects, object, __ATOMIC_RELEASE);
    gates_decide(object);
  }
  pthread_mutex_unlock(&objects_lock);
  publication_unlock();
}

// The child of a fork: a thread of the parent may have held the lock.
// The child: no other thread, so no lock held and no walk under way; the
// gates, shut if a prompt or a break-in was published, decided again on
// the settings the child goes on with (settings_after_fork has run).
void sites_after_fork() {
  pthread_mutex_init(&objects_lock, nullptr);
  lockless_walks.store(0);
  gates_decide_all();
}

extern "C" void dbg_sites_detach(dbg_site_object *object) {
  if (!object) return;
  pthread_mutex_lock(&objects_lock);
  for (dbg_site_object **link = &objects; *link; link = &(*link)->next)
    if (*link == object) {
      __atomic_store_n(link, object->next, __ATOMIC_RELEASE);
      object->attached = 0;
      break;
    }
  pthread_mutex_unlock(&objects_lock);
  // The object's memory goes away with it: wait for a walk still in it.
  while (lockless_walks.load(std::memory_order_seq_cst) != 0) sched_yield();
}

// ===== The sites' gates =====
// A literal site at a constant level passes inline while its gate is 0
// (<monitor/dbg.h>).  Only the monitor writes byte 2 of it: 0 where the
// settings published now leave the site silent, 1 elsewhere.  Publications,
// the prompt's opening and closing and the attaching of an object take
// turns under the publication lock (settings.cpp); a break-in (from a signal handler, at any time)
// only ever sets bytes to 1, without a lock, after it has published its bit.
// Whoever sets bytes to 0 then reads the published word again and sets
// them all to 1 if a break-in or a prompt came meanwhile, so no site passes
// once a break-in's bit is published and the walk that follows it is done.

static bool gated(const dbg_site *site) {
  return (site->flags & (DBG_SITE_LITERAL | DBG_SITE_CONST_LEVEL)) ==
         (DBG_SITE_LITERAL | DBG_SITE_CONST_LEVEL);
}

// Byte 2 of the gate, where the monitor's part lies on either byte order.
static unsigned char *gate_byte(dbg_site *site) {
  return reinterpret_cast<unsigned char *>(&site->gate) + 2;
}

// A full fence between the gates' stores and the published word's load.
// The thread sanitizer does not model a fence: there, a sequentially
// consistent read-modify-write of a word of its own stands for it.
static void full_fence() {
#if defined(MONITOR_TSAN_BUILD)
  static std::atomic<int> fence_word;
  fence_word.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

static void shut(dbg_site **start, dbg_site **stop) {
  for (dbg_site **entry = start; entry < stop; entry++)
    if (dbg_site *site = __atomic_load_n(entry, __ATOMIC_RELAXED); site && gated(site))
      __atomic_store_n(gate_byte(site), 1, __ATOMIC_RELAXED);
}

static void gates_shut_all() {
  lockless_walks.fetch_add(1, std::memory_order_seq_cst);
  for (dbg_site_object *o = __atomic_load_n(&objects, __ATOMIC_ACQUIRE); o; o = next_of(o))
    shut(o->start, o->stop);
  lockless_walks.fetch_sub(1, std::memory_order_seq_cst);
  full_fence();
}

// Decides an object's gates on the settings published now, unless a prompt
// or a break-in is published, or a tracer listens to the object's probes:
// then they stay shut, so that every call reaches its probe.
static void gates_decide(const dbg_site_object *object) {
  std::uint64_t word;
  if (!gates_may_open(&word)) return;  // a prompt, a break-in, or no settings yet
  if (object->semaphore && __atomic_load_n(object->semaphore, __ATOMIC_RELAXED) != 0) {
    shut(object->start, object->stop);
    return;
  }
  for (dbg_site **entry = object->start; entry < object->stop; entry++) {
    dbg_site *site = *entry;
    if (!site || !gated(site)) continue;
    bool silent = gate_silent(word, site->label, site->level);
    __atomic_store_n(gate_byte(site), silent ? 0 : 1, __ATOMIC_RELAXED);
  }
  // A break-in or a prompt since: every gate shut again.
  full_fence();
  if (!gates_still_open(word)) shut(object->start, object->stop);
}

static void gates_decide_all() {
  pthread_mutex_lock(&objects_lock);
  for (dbg_site_object *o = objects; o; o = o->next) gates_decide(o);
  pthread_mutex_unlock(&objects_lock);
}

// ===== The function's cache by label address =====
// dbg itself (reached by (dbg)(...), from Clang's C and with MONITOR_NO_SITES)
// knows no site, only the label's address.  In the main program's read-only
// segment a label cannot change, so the decision is cached by address: a
// table of single words, each with the address's tag, the generation and the
// level part of a silence word (see <monitor/dbg.h>).  A word is read and
// written whole, so a thread never sees half of one; two threads filling one
// slot leave one of their two right words.  A shared object's range is not
// used: it can be unloaded, and writable memory mapped there.

std::uintptr_t label_range_start, label_range_size;

constexpr int slot_bits = 12;
constexpr int tag_bits = 16;
constexpr int gen_bits = 64 - tag_bits - level_bits;
constexpr std::uint64_t gen_max = (std::uint64_t{1} << gen_bits) - 1;  // never stored
constexpr std::uintptr_t range_max = std::uintptr_t{1} << (slot_bits + tag_bits);

std::atomic<std::uint64_t> address_cache[1 << slot_bits];

static_assert(slot_bits == address_slot_bits && level_bits == address_level_bits, "monitor.h");

bool address_silent_miss(const char *label, int level) {
  std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(label) - label_range_start;
  std::uint64_t tag = offset >> slot_bits;
  // An entry of this label decided under the settings of now, that did not
  // pass, says the checkpoint is not silent at this level: no need to match
  // again (the checkpoint decides once more under its lock in any case).
  std::uint64_t entry = address_cache[offset & ((1u << slot_bits) - 1)].load(std::memory_order_relaxed);
  std::uint64_t gen = __atomic_load_n(&dbg_silence_key, __ATOMIC_RELAXED) >> level_bits;
  if (gen != 0 && gen < gen_max && entry >> (gen_bits + level_bits) == tag &&
      ((entry >> level_bits) & gen_max) == gen)
    return false;
  std::uint64_t cache;
  bool silent = label_silence(label, level, &cache);
  std::uint64_t cache_gen = cache >> level_bits;
  if (cache && cache_gen < gen_max)
    address_cache[offset & ((1u << slot_bits) - 1)].store(
        tag << (gen_bits + level_bits) | cache_gen << level_bits |
            (cache & ((std::uint64_t{1} << level_bits) - 1)),
        std::memory_order_relaxed);
  return silent;
}

// The main program is the first object dl_iterate_phdr reports.  Of its
// segments that are never writable, the one holding the monitor's own
// literals holds the program's literals too; without one (the monitor in a
// shared object), the cache stays off.
static int find_main_segment(dl_phdr_info *info, std::size_t, void *probe) {
  std::uintptr_t at = reinterpret_cast<std::uintptr_t>(probe);
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
    std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (at - start >= ph.p_memsz) continue;
    label_range_start = start;
    label_range_size = ph.p_memsz < range_max ? ph.p_memsz : range_max;
  }
  return 1;  // the first object only
}

__attribute__((constructor)) static void find_label_range() {
  gates_walks(gates_shut_all, gates_decide_all);
  static const char probe[] = "the monitor's own literal";
  dl_iterate_phdr(find_main_segment, const_cast<char *>(probe));
}

// ===== SITES =====

// The label of a site as SITES shows it, in text; `match` is what its
// patterns are matched against, null for a site that has no label to show.
static void site_label(const dbg_site *site, char (&text)[lst_width], const char **match) {
  const char *label = site->flags & DBG_SITE_LITERAL ? site->label
                                                     : __atomic_load_n(&site->last, __ATOMIC_RELAXED);
  *match = nullptr;
  if (!(site->flags & DBG_SITE_LITERAL) && !__atomic_load_n(&site->ran, __ATOMIC_RELAXED)) {
    std::strcpy(text, "(not run)");
    return;
  }
  if (!label) {
    std::strcpy(text, "(null)");
    *match = "";
    return;
  }
  if (site->flags & DBG_SITE_LITERAL) {  // in the object's own read-only data
    *match = label;
    return;
  }
  // Read now, through the safe reads: the memory may be gone or reused.
  std::size_t got = safe_read(text, label, lst_width - 1);
  text[got] = '\0';
  if (got < lst_width - 1 && std::strlen(text) == got) {  // no NUL before an unreadable byte
    std::strcpy(text, "(unreadable)");
    return;
  }
  *match = text;
}

static int by_place(const void *a, const void *b) {
  const dbg_site *x = *static_cast<dbg_site *const *>(a), *y = *static_cast<dbg_site *const *>(b);
  if (int c = std::strcmp(x->file, y->file)) return c;
  if (x->line != y->line) return x->line < y->line ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

void list_sites(const char *pattern) {
  pthread_mutex_lock(&objects_lock);  // no object is unloaded meanwhile
  std::size_t count = 0;
  for (const dbg_site_object *o = objects; o; o = o->next) count += o->stop - o->start;
  // Sorted through an index, allocated here at the prompt, never at a checkpoint.
  dbg_site **index = static_cast<dbg_site **>(std::malloc((count ? count : 1) * sizeof *index));
  if (!index) {
    pthread_mutex_unlock(&objects_lock);
    std::fputs("\nSITES: no memory for the listing", dbg_stream);
    return;
  }
  std::size_t n = 0;
  for (const dbg_site_object *o = objects; o; o = o->next)
    for (dbg_site **entry = o->start; entry < o->stop; entry++)
      if (*entry) index[n++] = *entry;
  std::qsort(index, n, sizeof *index, by_place);
  std::fputs("\nSITES:", dbg_stream);
  for (std::size_t i = 0; i < n; i++) {
    if (i > 0 && index[i] == index[i - 1]) continue;  // one record, entered twice
    const dbg_site *site = index[i];
    char text[lst_width];
    const char *match;
    site_label(site, text, &match);
    if (pattern[0] && (!match || !patmat(match, pattern))) continue;
    int level = __atomic_load_n(&site->level, __ATOMIC_RELAXED);
    bool stops = match && inlist(dbg_stop, match);
    bool traces = match && level <= dbg_level && inlist(dbg_trc, match);
    const char *shown = site->flags & DBG_SITE_LITERAL && site->label ? site->label : text;
    std::fprintf(dbg_stream, "\n %s:%d %s %d%s%s", site->file, site->line, shown, level,
                 stops ? " S" : "", traces ? " T" : "");
  }
  pthread_mutex_unlock(&objects_lock);
  std::free(index);
}

// ===== Completion =====

// The labels that Tab completes after STOP n, TRACE n and SITES at an
// editing terminal (lineedit.cpp): every label the site table knows that
// begins with prefix.
void list_labels(const char *prefix, void (*add)(const char *label, void *ctx), void *ctx) {
  std::size_t n = std::strlen(prefix);
  pthread_mutex_lock(&objects_lock);
  for (const dbg_site_object *o = objects; o; o = o->next)
    for (dbg_site **entry = o->start; entry < o->stop; entry++) {
      if (!*entry) continue;
      char text[lst_width];
      const char *match;
      site_label(*entry, text, &match);
      if (match && *match && std::strncmp(match, prefix, n) == 0) add(match, ctx);
    }
  pthread_mutex_unlock(&objects_lock);
}

// ===== A site's decision =====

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

// ===== A label in writable memory =====
// A site whose label is not a literal keeps the last text it decided on (up
// to 39 characters) with the silence word of that decision, so that a label
// whose text equals it reuses the decision while the settings stand, with no
// matching.  The text and its word change together under text_turn, odd
// while they are rewritten: a reader that finds the turn odd, or changed
// after its compare, decides afresh.

constexpr std::size_t kept_max = sizeof(dbg_site::text) - 1;  // characters kept

// Whether the label's text is the kept one: the C library's strcmp, which
// reads neither past the label's NUL nor past the kept text's (its last
// byte is always 0).  The thread sanitizer sees the kept text written under
// the turn by atomic stores, so there it is read the same way.
static bool same_text(const char *label, const char *kept) {
#if defined(MONITOR_TSAN_BUILD)
  for (std::size_t i = 0;; i++) {
    char c = __atomic_load_n(&kept[i], __ATOMIC_RELAXED);
    if (label[i] != c) return false;
    if (c == '\0') return true;
  }
#else
  return std::strcmp(label, kept) == 0;
#endif
}

// The kept decision for this label's text: 1 silent, 0 not silent, -1 none.
static int kept_decision(dbg_site *site, const char *label, int level) {
  unsigned turn = __atomic_load_n(&site->text_turn, __ATOMIC_ACQUIRE);
  if (turn & 1) return -1;
  int answer = word_answer(__atomic_load_n(&site->text_silent, __ATOMIC_RELAXED), level);
  if (answer < 0 || !same_text(label, site->text)) return -1;
#if defined(MONITOR_TSAN_BUILD)
  // The thread sanitizer does not model a fence: the same order by a
  // read-modify-write of the turn, which changes nothing.
  return __atomic_fetch_add(&site->text_turn, 0, __ATOMIC_ACQ_REL) == turn ? answer : -1;
#else
  std::atomic_thread_fence(std::memory_order_acquire);
  return __atomic_load_n(&site->text_turn, __ATOMIC_RELAXED) == turn ? answer : -1;
#endif
}

// Decides a label that is not a literal on a copy of its text, and keeps
// the copy with the decision when it fits and the site keeps no text
// decided under the settings of now: the first text a site meets under the
// settings is kept, so that a buffer rewritten with other texts between
// calls does not rewrite the site at every call.  A longer label, or
// another text, is decided on its text of now, as it is.
static bool decide_and_keep(dbg_site *site, const char *label, int level) {
  std::uint64_t kept = __atomic_load_n(&site->text_silent, __ATOMIC_RELAXED);
  std::uint64_t key = __atomic_load_n(&dbg_silence_key, __ATOMIC_RELAXED);
  if (kept != 0 && kept >> level_bits == key >> level_bits) return decide(label, level) == 0;
  char text[sizeof(dbg_site::text)];
  std::size_t n = 0;
  while (n < kept_max && (text[n] = label[n]) != '\0') n++;
  if (n == kept_max && label[n] != '\0') return decide(label, level) == 0;
  text[n] = '\0';
  std::uint64_t word;
  bool silent = label_silence(text, level, &word);
  unsigned turn = __atomic_load_n(&site->text_turn, __ATOMIC_RELAXED);
  if (word && !(turn & 1) &&
      __atomic_compare_exchange_n(&site->text_turn, &turn, turn + 1, false, __ATOMIC_ACQUIRE,
                                  __ATOMIC_RELAXED)) {
    for (std::size_t i = 0; i <= n; i++) __atomic_store_n(&site->text[i], text[i], __ATOMIC_RELAXED);
    __atomic_store_n(&site->text_silent, word, __ATOMIC_RELAXED);
    __atomic_store_n(&site->text_turn, turn + 2, __ATOMIC_RELEASE);
  }
  return silent;
}

// The decision of a site (<monitor/dbg_sites.h>).  A literal's text cannot change,
// so its decision is kept in the site's silence word until the settings
// change; any other label is matched on its text of now, or on the text the
// site kept.
extern "C" int dbg_site_silent(dbg_site *site, const char *stop, int level) {
  if (!(site->flags & DBG_SITE_LITERAL)) {
    note_call(site, stop, level);
    if (!stop) return decide(stop, level) == 0;
    int kept = kept_decision(site, stop, level);
    if (kept >= 0) return kept;
    return decide_and_keep(site, stop, level);
  }
  return literal_site_silent(site, stop, level);
}

bool literal_site_decide(dbg_site *site, const char *stop, int level, std::uint64_t word) {
  std::uint64_t cache;
  bool silent = label_silence(stop, level, &cache);
  if (cache && word != cache) __atomic_store_n(&site->silent, cache, __ATOMIC_RELAXED);
  return silent;
}

}  // namespace monitor
