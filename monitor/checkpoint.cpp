// checkpoint.cpp -- the checkpoint call dbg: wildcard matching of labels
// against the stop and trace lists, the watch check, trace records and stops.
#include "monitor.h"

#include <cstring>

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
// A silent checkpoint must not cost twenty calls of patmat.  Whenever a list
// changes, lists_changed compiles both lists into tables over positions and
// characters, and match_lists then runs patmat for all twenty patterns at
// once, in one pass over the label: bit k of a set stands for stop slot k
// (k < 10) or trace slot k - 10.  The pass reads the label's current text up
// to the character that decides, and never past its NUL.

enum : int { hit_stop = 1, hit_trace = 2 };  // what a match found: bits by list

constexpr std::uint32_t stop_set = (1u << lst_slots) - 1;
constexpr std::uint32_t trace_set = stop_set << lst_slots;

static std::uint32_t stay[lst_width][256];  // patterns whose character i is c, or ?
static std::uint32_t star[lst_width];       // patterns with a * at i
static std::uint32_t rest_wild[lst_width];  // patterns whose rest from i is only ? and *

// The literal text that every pattern of a set begins with: a label that
// differs from it anywhere in it matches none of them.  [0]: the stop list,
// [1]: both lists.
static char common[2][lst_width];
static int common_len[2];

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

static void find_common() {
  const char *first = dbg_stop[0];
  int len = shared(first, first, lst_width - 1);
  for (int k = 1; k < lst_slots; k++) len = shared(dbg_stop[k], first, len);
  common_len[0] = len;
  for (int k = 0; k < lst_slots; k++) len = shared(dbg_trc[k], first, len);
  common_len[1] = len;
  for (int j = 0; j < 2; j++) {
    std::memcpy(common[j], first, static_cast<std::size_t>(common_len[j]));
    common[j][common_len[j]] = '\0';
  }
}

void lists_changed() {
  find_common();
  std::memset(stay, 0, sizeof stay);
  std::memset(star, 0, sizeof star);
  std::memset(rest_wild, 0, sizeof rest_wild);
  for (int k = 0; k < lst_slots; k++) {
    compile(dbg_stop[k], 1u << k);
    compile(dbg_trc[k], 1u << (k + lst_slots));
  }
}

// The lists among `want` (hit_stop, hit_trace) that the label matches: what
// inlist gives for each.  As in patmat, a pattern goes along while its
// characters equal the label's or are ?; where it stops, a * matches the
// rest of the label, and at the label's end only ? and * may remain.
static inline int match_lists(const char *label, int want) {
  std::uint32_t going = (want & hit_stop ? stop_set : 0) | (want & hit_trace ? trace_set : 0);
  std::uint32_t matched = 0;
  // Along the common text every pattern goes on or stops at a literal: no
  // match can come from there.
  const int j = want & hit_trace ? 1 : 0;
  int i = 0;
  for (; i < common_len[j]; i++)
    if (label[i] != common[j][i]) return 0;
  for (; going; i++) {  // every pattern has stopped by position 39
    unsigned char c = static_cast<unsigned char>(label[i]);
    if (c == '\0') {
      matched |= going & rest_wild[i];
      break;
    }
    std::uint32_t on = going & stay[i][c];
    matched |= (going & ~on) & star[i];
    going = on;
  }
  return (matched & stop_set ? hit_stop : 0) | (matched & trace_set ? hit_trace : 0);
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

// Writes the trace record of a selected trace point: on the console, and in
// trace modes F and A in the trace file too.  False when the trace file
// cannot be opened: the checkpoint then ends at once.
static bool write_record(const char *stop, const char *format, va_list args) {
  if (dbg_trc_mode != mode_file && dbg_trc_mode != mode_all) {
    if (stop) console_record(stop, format, args);
    return true;
  }
  // The same text twice: formatted once, when it fits the buffer.
  const char *name = stop ? stop : "(null)";
  std::size_t len = format_record(name, format, args);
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

// Everything after the matching, for a checkpoint that matched a list or
// runs watch mode A, down to the stop message.  Kept out of the checkpoint's
// own function so that its silent path stays short; it returns whether a
// stop is due, before the command loop runs, so that a stack walk finds that
// function's frame right below the host's.
__attribute__((noinline)) static bool checkpoint(const char *stop, int hits,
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
        return false;  // "Cannot open" ends the checkpoint, stop or not
    }
  }
  if (due) std::fprintf(dbg_stream, "\nSTOPPED AT %s", stop ? stop : "(null)");
  return due;
}

// The checkpoint.  Its silent path is the match alone; everything else is
// done by checkpoint(), and the command loop is called from here, so that a
// stack walk finds this frame right below the host's.
extern "C" DBG_FRAME void dbg(const char *stop, int level, const char *format, ...) {
  if (!dbg_stream) return;  // dbg_init has not run
  // The lists are matched first; matching changes nothing, so the steps
  // that follow keep their order.
  int hits = match_lists(stop ? stop : "", level <= dbg_level ? hit_stop | hit_trace : hit_stop);
  if (hits == 0 && dbg_mon_mode != mode_all) return;

  errno_keeper keep;  // a record's %m still sees the host's errno
  va_list args;
  va_start(args, format);
  bool due = checkpoint(stop, hits, format, args);
  va_end(args);
  if (due) dbg_cmds(stop);
}
