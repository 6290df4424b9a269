// commands.cpp -- the operator's command loop: reading and parsing a line,
// the keyword table, the dispatch, the state-setting commands and listings.
#include "monitor.h"

#include "backtrace.h"

#include <cerrno>
#include <cstring>

#include "console.h"

namespace monitor {

// ===== Reading lines =====

// Reads one operator line into buf (the newline dropped), from the console
// (console.cpp).  A line longer than size - 1 characters is consumed whole
// and reported as too long.  Returns line_ended when input ended before any
// character.
static int read_line(char *buf, std::size_t size) { return console_read_line(buf, size); }

int read_reply(char *buf, std::size_t size) {
  buf[0] = '\0';
  if (dbg_input_ended) return line_ended;
  return read_line(buf, size);
}

// ===== Scanning words, numbers and addresses =====
// These read as the C library's formatted input reads %s, %d and %p, with
// bounds: a word too long for its buffer, or a number outside 16 bits, is
// reported instead of being cut or wrapped.

static bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static const char *skip_space(const char *p) {
  while (is_space(*p)) p++;
  return p;
}

// Copies the next word into out (if out is not null); false when no word.
static bool scan_word(const char **pp, char *out, bool *too_long) {
  const char *p = skip_space(*pp);
  if (!*p) return false;
  std::size_t n = 0;
  for (; *p && !is_space(*p); p++, n++)
    if (out && n < word_max) out[n] = *p;
  if (out) out[n < word_max ? n : word_max] = '\0';
  if (n > word_max) *too_long = true;
  *pp = p;
  return true;
}

// Reads an optionally signed decimal number; false when none begins here.
static bool scan_number(const char **pp, std::int16_t *out, bool *out_of_range) {
  const char *p = skip_space(*pp);
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (*p < '0' || *p > '9') return false;
  long value = 0;
  bool big = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (value <= 100000) value = value * 10 + (*p - '0');
    else big = true;
  }
  if (negative) value = -value;
  big = big || value < INT16_MIN || value > INT16_MAX;
  if (out_of_range) *out_of_range = big;
  if (out) *out = big ? 0 : static_cast<std::int16_t>(value);
  *pp = p;
  return true;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads hexadecimal digits with an optional 0x prefix; a value too large for
// an address saturates, as the C library's conversion does.
static bool scan_address(const char **pp, void **out) {
  const char *p = skip_space(*pp);
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0) p += 2;
  if (hex_digit(*p) < 0) return false;
  std::uintptr_t value = 0;
  for (; hex_digit(*p) >= 0; p++) {
    if (value > (UINTPTR_MAX >> 4)) value = UINTPTR_MAX;
    else value = value * 16 + static_cast<std::uintptr_t>(hex_digit(*p));
  }
  *out = reinterpret_cast<void *>(value);
  *pp = p;
  return true;
}

// ===== Parsing and classification =====

int cmdparse(std::int16_t *arg1, std::int16_t *arg2, char *arg1s, char *arg2s,
             void **arg2_ptr, parse_extra *extra) {
  char cmdbuf[line_max + 1];
  *arg1 = 0;
  *arg2 = 0;
  arg1s[0] = '\0';
  arg2s[0] = '\0';
  *arg2_ptr = nullptr;
  extra->arg1_range = false;
  extra->line = dbg_input_ended ? line_ended : read_line(cmdbuf, sizeof cmdbuf);
  if (extra->line != line_ok) return -1;

  // "%s%d%d": the first word, then up to two numbers.
  bool too_long = false;
  const char *p = cmdbuf;
  if (!scan_word(&p, arg2s, &too_long)) return -1;
  if (scan_number(&p, arg1, &extra->arg1_range)) scan_number(&p, arg2, nullptr);

  for (int i = 0; i < 4 && cmdbuf[i]; i++)
    if (cmdbuf[i] >= 'a' && cmdbuf[i] <= 'z') cmdbuf[i] -= 'a' - 'A';

  // "%*s%s%s": the second and third words.
  p = cmdbuf;
  scan_word(&p, nullptr, &too_long);
  arg2s[0] = '\0';
  if (scan_word(&p, arg1s, &too_long)) scan_word(&p, arg2s, &too_long);
  // Words after the third are ignored, but none of the first three may be cut.
  if (too_long) {
    extra->line = line_too_long;
    return -1;
  }

  // "%*s%*d%p": the address right after the number in the second word.
  p = cmdbuf;
  scan_word(&p, nullptr, &too_long);
  if (!scan_number(&p, nullptr, nullptr) || !scan_address(&p, arg2_ptr)) *arg2_ptr = nullptr;

  return cmd_type(cmdbuf);
}

struct keyword {
  const char *word;   // compared over at most four characters
  std::int16_t code;  // command code
};

static const keyword keywords[] = {
    {"STOP", 1},  {"TRAC", 16}, {"WATC", 2},  {"WATM", 3},  {"STKM", 4},
    {"LEVE", 5},  {"TSKI", 6},  {"SSKI", 7},  {"SNAP", 8},  {"DUMP", 9},
    {"STAC", 10}, {"LOCA", 11}, {"GO", 12},   {"CRCK", 13}, {"GRAN", 14},
    {"STAT", 15}, {"QUIT", 17}, {"SAVE", 18}, {"LOAD", 19}, {"TRCM", 20},
    {"THRE", 21}, {"SITE", 22}, {"BT", 23},   {"RING", 24},
};

int cmd_type(const char *str) {
  if (str[0] == '?') return 0;
  for (const keyword &k : keywords)
    if (std::strncmp(str, k.word, 4) == 0) return k.code;
  return -1;
}

// ===== Listings =====

void list_list(const lst list) {
  std::fputs(list == dbg_stop ? "\nSTOPS AT:" : "\nTRACES AT:", dbg_stream);
  for (int i = 0; i < lst_slots; i++)
    if (list[i][0]) std::fprintf(dbg_stream, "\n %d %s", i + 1, list[i]);
}

void list_watch() {
  std::fprintf(dbg_stream, "\nNOW WATCHING: 1=%s 2=%s 3=%s", atext(dbg_pt1).s,
               atext(dbg_pt2).s, atext(dbg_pt3).s);
}

// ===== Commands =====

enum : std::int16_t {
  cmd_help = 0, cmd_stop = 1, cmd_watch = 2, cmd_watmd = 3, cmd_stkmd = 4,
  cmd_level = 5, cmd_tskip = 6, cmd_sskip = 7, cmd_snap = 8, cmd_dump = 9,
  cmd_stack = 10, cmd_local = 11, cmd_go = 12, cmd_crck = 13, cmd_gran = 14,
  cmd_stat = 15, cmd_trace = 16, cmd_quit = 17, cmd_save = 18, cmd_load = 19,
  cmd_trcmd = 20, cmd_threads = 21, cmd_sites = 22, cmd_bt = 23, cmd_ring = 24,
};

struct args {
  std::int16_t arg1;            // the number at the start of the second word
  std::int16_t arg2;            // the number after it (read, never used)
  char arg1s[word_max + 1];     // the second word
  char arg2s[word_max + 1];     // the third word
  void *arg2_ptr;               // the address after the number
  parse_extra extra;            // what reading the line found
};

static void set_pattern(lst list, const args &a) {
  if (a.arg1 < 1 || a.arg1 > lst_slots || std::strlen(a.arg2s) >= lst_width) {
    synerr();
    return;
  }
  std::strcpy(list[a.arg1 - 1], a.arg2s);
  publish_settings();
  list_list(list);
}

static void set_watch(const args &a) {
  if (a.arg1 < 1 || a.arg1 > 3) {
    synerr();
    return;
  }
  std::int32_t value = 0;
  if (a.arg2_ptr && safe_read(&value, a.arg2_ptr, sizeof value) != sizeof value) {
    std::fprintf(dbg_stream, "\nCannot read memory at %s", atext(a.arg2_ptr).s);
    return;
  }
  void **slot[3] = {&dbg_pt1, &dbg_pt2, &dbg_pt3};
  std::int32_t *old[3] = {&dbg_old1, &dbg_old2, &dbg_old3};
  *slot[a.arg1 - 1] = a.arg2_ptr;
  *old[a.arg1 - 1] = value;
  list_watch();
}

static void set_mode(std::int16_t *mode, const args &a) {
  int md = chartomode(static_cast<unsigned char>(a.arg1s[0]));
  if (md < 0) synerr();
  else *mode = static_cast<std::int16_t>(md);
}

static void show_crc(const args &a) {
  const unsigned char *bad = nullptr;
  std::uint16_t crcval;
  if (!crc_block(static_cast<unsigned char *>(a.arg2_ptr), a.arg1, &crcval, &bad))
    std::fprintf(dbg_stream, "\nCannot read memory at %s", atext(bad).s);
  else if (dbg_crc_ptr && dbg_crclen != 0)
    std::fprintf(dbg_stream, "\nStart Address: %s, Length: %d, CRC: %04x",
                 atext(dbg_crc_ptr).s, dbg_crclen, crcval);
}

// RING n sets the ring's size; RING alone lists the records it keeps.
static void ring_command(const args &a) {
  const char *w = a.arg1s;
  if (!*w) {
    ring_list(dbg_stream);
    return;
  }
  if (*w == '+' || *w == '-') w++;
  if (*w < '0' || *w > '9' || !ring_resize(a.arg1)) synerr();
}

// The trace mode of TRCMD's letter: a mode letter, or R, which only the
// trace mode has; -1 for none.
static int trace_mode(const char *word) {
  if (word[0] == 'R' || word[0] == 'r') return mode_ring;
  return chartomode(static_cast<unsigned char>(word[0]));
}

static bool uses_arg1(int code) {
  switch (code) {
    case cmd_stop: case cmd_trace: case cmd_watch: case cmd_level: case cmd_tskip:
    case cmd_sskip: case cmd_snap: case cmd_dump: case cmd_crck: case cmd_gran: case cmd_ring:
      return true;
    default:
      return false;
  }
}

// Carries out every command but GO, QUIT and STACK, which dbg_cmds handles
// itself (STACK so that the walk sees the command loop's own frame next).
static void dispatch(int code, const args &a, const char *where) {
  switch (code) {
    case cmd_help: dbg_help(); break;
    case cmd_stop: set_pattern(dbg_stop, a); break;
    case cmd_trace: set_pattern(dbg_trc, a); break;
    case cmd_watch: set_watch(a); break;
    case cmd_watmd:
      set_mode(&dbg_mon_mode, a);
      publish_settings();
      break;
    case cmd_stkmd:
      std::fputs("\n STACK CHECK NOT INSTALLED !", dbg_stream);
      set_mode(&dbg_stk_mode, a);
      break;
    case cmd_level:
      dbg_level = a.arg1;
      publish_settings();
      break;
    case cmd_tskip: dbg_trc_skip = a.arg1; break;
    case cmd_sskip: dbg_stp_skip = a.arg1; break;
    case cmd_snap:
      if (a.arg1 < 1 || a.arg1 > 3) synerr();
      std::fputs("\nSNAP FUNCTIONS NOT INSTALLED !", dbg_stream);
      break;
    case cmd_dump: fmat_hex(static_cast<unsigned char *>(a.arg2_ptr), a.arg1); break;
    case cmd_local: std::fputs("\nLOCAL STACK DUMP NOT INSTALLED !", dbg_stream); break;
    case cmd_crck: show_crc(a); break;
    case cmd_gran:
      if (a.arg1 < 1) synerr();
      else dbg_gran = a.arg1;
      break;
    case cmd_stat: status(where); break;
    case cmd_save: dbg_save(a.arg1s); break;
    case cmd_load: dbg_load(a.arg1s); break;
    case cmd_threads: list_threads(where); break;
    case cmd_sites: list_sites(a.arg1s); break;
    case cmd_bt: backtrace_stopped(); break;
    case cmd_ring: ring_command(a); break;
    case cmd_trcmd: {
      int md = trace_mode(a.arg1s);
      if (md < 0) {
        synerr();
        break;
      }
      dbg_trc_mode = static_cast<std::int16_t>(md);
      oc_tracefile(a.arg2s);
      break;
    }
    default:
      if (a.extra.line == line_empty)
        std::fputs("\ninput function in your calling program might have left a newline character",
                   dbg_stream);
      else
        synerr();
      break;
  }
}

DBG_FRAME void dbg_cmds(const char *where) {
  for (;;) {
    std::fputs("\nDBG>> ", dbg_stream);
    args a;
    int code = cmdparse(&a.arg1, &a.arg2, a.arg1s, a.arg2s, &a.arg2_ptr, &a.extra);
    if (a.extra.line == line_ended || code == cmd_go) break;  // end of input is GO
    if (code == cmd_quit) {
      dbg_quit();
      break;
    }
    if (uses_arg1(code) && a.extra.arg1_range) {
      synerr();
      continue;
    }
    if (code == cmd_stack)
      stk_dmp(1);
    else
      dispatch(code, a, where);
  }
}

}  // namespace monitor
