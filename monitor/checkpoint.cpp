// checkpoint.cpp -- the checkpoint call dbg: wildcard matching of labels
// against the stop and trace lists, the watch check, trace records and stops.
#include "monitor.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// ===== Compiled lists =====
// A silent checkpoint must not cost a scan of twenty patterns.  Whenever a
// list changes, lists_changed compiles the patterns into a trie.  A node
// stands for the label text that all of its patterns have literally up to
// some position, its path; patterns that go on with different characters
// hang below it by that character.  A label goes down the trie by its
// characters at those positions alone, and a character that leads nowhere
// rules out every pattern below.  The label's text is compared with a path
// (16 bytes at a time) only where a pattern ends and the label has its NUL,
// or where patmat has to finish a pattern with a ? or *.  The walk gives
// exactly what inlist gives for each list compiled in: it reads the label's
// text at every call and remembers nothing of it.

enum : int { hit_stop = 1, hit_trace = 2 };  // what a walk found: bits by list

constexpr int trie_patterns = 2 * lst_slots;  // numbers 0-9: stop slots, 10-19: trace slots
constexpr int chunk = 16;                     // bytes compared at once
constexpr int path_chunks = 3;
constexpr int window = path_chunks * chunk;   // label bytes a walk may read
constexpr int trie_nodes = 40;                // 20 patterns need at most 39
static_assert(window >= lst_width, "a path holds a whole pattern");

// next[] entries besides the offset of a child node.
constexpr std::int16_t next_none = 0;     // no pattern goes on with this character
constexpr std::int16_t next_compare = 1;  // a pattern ends here: compare the path

struct trie_node {
  std::int16_t next[256];   // by the label character at `end`: byte offset to the
                            // child node, or next_none, or next_compare (at NUL)
  std::uint8_t end;         // length of the path
  std::uint8_t compare;     // a pattern has a wildcard at `end`: compare the path
  std::uint8_t ends;        // lists with a pattern that ends at `end`
  std::uint32_t wild;       // the patterns with the wildcard, by number
  alignas(chunk) unsigned char path[window];  // the path's text, NUL-padded
  alignas(chunk) unsigned char any[window];   // 0xFF past the path's end: bytes not compared
};

// Offsets that the checkpoint's entry in assembly relies on.
#define NODE_END 512
#define NODE_COMPARE 513
#define NODE_PATH 528
#define NODE_ANY 576
static_assert(offsetof(trie_node, end) == NODE_END, "layout");
static_assert(offsetof(trie_node, compare) == NODE_COMPARE, "layout");
static_assert(offsetof(trie_node, path) == NODE_PATH, "layout");
static_assert(offsetof(trie_node, any) == NODE_ANY, "layout");
static_assert(trie_nodes * sizeof(trie_node) < 32768, "offsets fit next[]");

struct trie {
  trie_node node[trie_nodes];      // node 0, the root, first
  int used;                        // nodes built
  bool ok;                         // false: the patterns did not fit, inlist decides
  int lists;                       // the lists compiled in (hit_stop, hit_trace)
  const char *pat[trie_patterns];  // the patterns by number; null: not compiled in
};

// The stop list alone, for a checkpoint whose level does not pass, and both
// lists, for one whose level passes.  Named for the entry in assembly.
static trie stop_trie asm("monitor_stop_trie");
static trie both_trie asm("monitor_both_trie");

static int list_of(int p) { return p < lst_slots ? hit_stop : hit_trace; }
static int lowest(std::uint32_t set) { return __builtin_ctz(set); }

// Builds the node for the patterns in `set`, which have the same literal
// text up to `pos`; returns its number.
static int build(trie &t, std::uint32_t set, int pos) {
  if (t.used == trie_nodes) {
    t.ok = false;
    return 0;
  }
  int id = t.used++;
  trie_node &n = t.node[id];
  std::memset(&n, 0, sizeof n);

  // The path goes on as long as every pattern of the set has the same literal.
  const char *first = t.pat[lowest(set)];
  int end = pos;
  for (;;) {
    char c = first[end];
    if (c == '\0' || c == '?' || c == '*') break;
    bool same = true;
    for (std::uint32_t s = set; s && same; s &= s - 1) same = t.pat[lowest(s)][end] == c;
    if (!same) break;
    end++;
  }
  std::memcpy(n.path, first, static_cast<std::size_t>(end));
  n.end = static_cast<std::uint8_t>(end);
  std::memset(n.any + end, 0xFF, static_cast<std::size_t>(window - end));

  // Then: patterns that end, patterns that go on with a wildcard, and
  // patterns that go on with a character of their own, grouped into children.
  std::uint32_t go_on = 0;
  for (std::uint32_t s = set; s; s &= s - 1) {
    int p = lowest(s);
    char c = t.pat[p][end];
    if (c == '\0') n.ends = static_cast<std::uint8_t>(n.ends | list_of(p));
    else if (c == '?' || c == '*') n.wild |= 1u << p;
    else go_on |= 1u << p;
  }
  n.compare = n.wild != 0;
  if (n.ends) n.next[0] = next_compare;
  while (go_on) {
    char c = t.pat[lowest(go_on)][end];
    std::uint32_t group = 0;
    for (std::uint32_t s = go_on; s; s &= s - 1)
      if (t.pat[lowest(s)][end] == c) group |= 1u << lowest(s);
    go_on &= ~group;
    int kid = build(t, group, end + 1);
    t.node[id].next[static_cast<unsigned char>(c)] =
        static_cast<std::int16_t>((kid - id) * static_cast<int>(sizeof(trie_node)));
  }
  return id;
}

static void compile(trie &t, bool with_trace) {
  std::uint32_t set = 0;
  for (int i = 0; i < trie_patterns; i++) {
    bool in = i < lst_slots || with_trace;
    t.pat[i] = !in ? nullptr : i < lst_slots ? dbg_stop[i] : dbg_trc[i - lst_slots];
    if (in) set |= 1u << i;
  }
  t.lists = with_trace ? hit_stop | hit_trace : hit_stop;
  t.used = 0;
  t.ok = true;
  build(t, set, 0);
  if (!t.ok) t.node[0].compare = 1;  // every walk goes the slow way, to inlist
}

void lists_changed() {
  compile(stop_trie, false);
  compile(both_trie, true);
}

// True when the label begins with the node's path.  The label is read as a
// whole window, past its end where it is shorter (the caller has made sure
// that the window lies within one page, so nothing can fault).  A label that
// ends early differs from the path at its NUL, since a path holds no NUL, so
// the bytes after the NUL never change the answer.
#if defined(__SSE2__)
__attribute__((no_sanitize("address"))) static bool path_equal(const char *l, const trie_node *n) {
  __m128i all = _mm_set1_epi8(-1);
  for (int i = 0; i < path_chunks; i++) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(l + i * chunk));
    __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(n->path + i * chunk));
    __m128i any = _mm_load_si128(reinterpret_cast<const __m128i *>(n->any + i * chunk));
    all = _mm_and_si128(all, _mm_or_si128(_mm_cmpeq_epi8(a, b), any));
  }
  return _mm_movemask_epi8(all) == 0xFFFF;
}
#else
static bool path_equal(const char *l, const trie_node *n) {
  for (int i = 0; i < n->end; i++)  // stops at the label's NUL: a path holds none
    if (l[i] != static_cast<char>(n->path[i])) return false;
  return true;
}
#endif

// The label character at pos, which may lie past the label's end (within
// the window).
__attribute__((no_sanitize("address"))) static unsigned char at(const char *l, int pos) {
  return static_cast<unsigned char>(l[pos]);
}

static const trie_node *step(const trie_node *n, std::int16_t offset) {
  return reinterpret_cast<const trie_node *>(reinterpret_cast<const char *>(n) + offset);
}

// True when the window of label bytes that a walk may read lies in one page.
static bool in_page(const char *label) {
  constexpr std::uintptr_t page = 4096;  // pages are this large or larger
  return (reinterpret_cast<std::uintptr_t>(label) & (page - 1)) <= page - window;
}

// The lists of the trie that the label matches.
//
// Characters are read as they come, also past the label's end.  A node
// whose path the label does not really begin with leads only to nodes whose
// paths it does not begin with either, so such a walk ends at no node, or
// at a comparison that fails.  A pattern that ends at a node is therefore
// ruled out by any character there but the NUL (the label is longer, or
// differs earlier), and the path is compared only where that proves nothing.
static int walk(const trie &t, const char *label) {
  if (!t.ok || !in_page(label)) {
    int hits = inlist(dbg_stop, label) ? hit_stop : 0;
    if ((t.lists & hit_trace) && inlist(dbg_trc, label)) hits |= hit_trace;
    return hits;
  }
  int hits = 0;
  const trie_node *n = &t.node[0];
  for (;;) {
    unsigned char c = at(label, n->end);
    std::int16_t next = n->next[c];
    if (n->compare || next == next_compare) {
      if (!path_equal(label, n)) return hits;  // the label is not on this branch
      for (std::uint32_t s = n->wild; s; s &= s - 1) {
        int p = lowest(s);
        if (!(hits & list_of(p)) && patmat(label + n->end, t.pat[p] + n->end)) hits |= list_of(p);
      }
      if (c == '\0') return hits | n->ends;
      if (hits == t.lists) return hits;
    }
    if (next == next_none) return hits;
    n = step(n, next);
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

// The record's text, formatted once for the console and the trace file.
static char rec[4096];

// Formats "\n<name> <message>" into rec; its length, or 0 when it does not
// fit (then the record is written piece by piece, as streams take it).
static std::size_t format_record(const char *name, const char *format, va_list args) {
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

// Writes the trace record of a selected trace point: on the console, and in
// trace modes F and A in the trace file.  False when the trace file cannot
// be opened: the checkpoint then ends at once.
static bool write_record(const char *stop, const char *format, va_list args) {
  const char *name = stop ? stop : "(null)";
  std::size_t len = format_record(name, format, args);
  if (stop) {
    if (len) {
      std::fwrite(rec, 1, len, dbg_stream);
    } else {
      va_list ap;
      va_copy(ap, args);
      std::fprintf(dbg_stream, "\n%s ", stop);
      dbg_vfprintf(dbg_stream, format, ap);
      va_end(ap);
    }
  }
  if (dbg_trc_mode != mode_file && dbg_trc_mode != mode_all) return true;
  va_list ap;
  va_copy(ap, args);
  bool opened = trc_record(len ? rec : nullptr, len, name, format, ap);
  va_end(ap);
  return opened;
}

// ===== The checkpoint =====

// A stop that is due, and the label it is due at.
struct stop_due {
  bool due;
  const char *label;
};

// Everything after the matching, for a checkpoint that matched a list or
// runs watch mode A, down to the stop message.  Kept out of dbg so that the
// silent path stays short; it returns before the command loop runs, so that
// a stack walk still finds dbg's frame right below the host's.
__attribute__((noinline)) static stop_due checkpoint(const char *stop, int hits,
                                                     const char *format, va_list args) {
  bool due = false;

  if (dbg_mon_mode == mode_all && watch() != 1) due = true;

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
        return {false, stop};  // "Cannot open" ends the checkpoint, stop or not
    }
  }
  if (due) std::fprintf(dbg_stream, "\nSTOPPED AT %s", stop ? stop : "(null)");
  return {due, stop};
}

// The checkpoint.  On x86-64 the host calls dbg, a few instructions in
// assembly below that tell a silent checkpoint without touching the argument
// registers, and jump here for every other; elsewhere this is dbg itself.
#if defined(__x86_64__) && defined(__ELF__)
#define CHECKPOINT_ENTRY 1
static void dbg_full(const char *stop, int level, const char *format, ...) asm("monitor_dbg_full");
__attribute__((used)) DBG_FRAME static void dbg_full(const char *stop, int level,
                                                    const char *format, ...) {
#else
extern "C" DBG_FRAME void dbg(const char *stop, int level, const char *format, ...) {
#endif
  if (!dbg_stream) return;  // dbg_init has not run
  const char *label = stop ? stop : "";
  // The lists are matched first; matching changes nothing, so the steps
  // that follow keep their order.
  int hits = walk(level <= dbg_level ? both_trie : stop_trie, label);
  if (hits == 0 && dbg_mon_mode != mode_all) return;

  va_list args;
  va_start(args, format);
  stop_due s = checkpoint(stop, hits, format, args);
  va_end(args);
  // Called from here, the command loop sees this frame right below the host's.
  if (s.due) dbg_cmds(s.label);
}

#if CHECKPOINT_ENTRY
// dbg(stop, level, format, ...): the walk of dbg_full, for the silent case
// only.  It returns at once when the watch mode is not A and the label leads
// nowhere in the trie that its level selects; anything else (a null label,
// a label near the end of a page, a comparison or wildcard on the way) goes
// on to dbg_full with every register as the host passed it.  It uses only
// r10 and r11 and never the stack, so the argument registers, %al and the
// arguments on the stack reach dbg_full untouched, and dbg_full's frame is
// the one right below the host's.  Before dbg_init the tries are empty and
// every checkpoint is silent, as it must be.
#define STR2(x) #x
#define STR(x) STR2(x)
asm(R"(
    .text
    .globl  dbg
    .type   dbg, @function
    .p2align 4
dbg:
    .cfi_startproc
)"
#if defined(__CET__)
"    endbr64\n"
#endif
R"(
    movq    dbg_mon_mode@GOTPCREL(%rip), %r10
    cmpw    $3, (%r10)
    je      2f                      # watch mode A: every checkpoint checks
    testq   %rdi, %rdi
    je      2f                      # the null label
    movl    %edi, %r11d
    andl    $4095, %r11d
    cmpl    $)" STR(4096 - 48) R"(, %r11d
    ja      2f                      # the window would cross into the next page
    movq    dbg_level@GOTPCREL(%rip), %r10
    movswl  (%r10), %r10d
    cmpl    %r10d, %esi
    leaq    monitor_both_trie(%rip), %r10
    leaq    monitor_stop_trie(%rip), %r11
    cmovgq  %r11, %r10              # the level does not pass: the stop list alone
1:
    cmpb    $0, )" STR(NODE_COMPARE) R"((%r10)
    jne     4f                      # a wildcard: compare
    movzbl  )" STR(NODE_END) R"((%r10), %r11d
    movzbl  (%rdi,%r11), %r11d      # the label character there
    movswq  (%r10,%r11,2), %r11     # next[c]
    cmpq    $1, %r11
    je      4f                      # a pattern ends with the label: compare
    jb      3f                      # none goes on: silent
    addq    %r11, %r10
    jmp     1b
4:
    movdqu  (%rdi), %xmm8           # the window against the path, in xmm8-10
    movdqu  16(%rdi), %xmm9         # (no argument lives there)
    movdqu  32(%rdi), %xmm10
    pcmpeqb )" STR(NODE_PATH) R"((%r10), %xmm8
    pcmpeqb )" STR(NODE_PATH + 16) R"((%r10), %xmm9
    pcmpeqb )" STR(NODE_PATH + 32) R"((%r10), %xmm10
    por     )" STR(NODE_ANY) R"((%r10), %xmm8
    por     )" STR(NODE_ANY + 16) R"((%r10), %xmm9
    por     )" STR(NODE_ANY + 32) R"((%r10), %xmm10
    pand    %xmm9, %xmm8
    pand    %xmm10, %xmm8
    pmovmskb %xmm8, %r11d
    cmpl    $0xffff, %r11d
    je      2f                      # on the branch: dbg_full finishes
3:
    ret                             # silent
2:
    jmp     monitor_dbg_full
    .cfi_endproc
    .size   dbg, .-dbg
)");
#endif
