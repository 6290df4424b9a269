// SPDX-License-Identifier: MIT
// commands.cpp -- the operator's command loop: the tokenizer, the command
// table that the loop, the summary and Tab completion read, one function per
// command, and the listings.
#include "commands.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmdwords.h"
#include "command_table.h"
#include "console.h"
#include "dialog.h"
#include "hwwatch.h"
#include "journal.h"
#include "settings.h"
#include "backtrace.h"
#include "dump.h"
#include "format.h"
#include "reports.h"
#include "ring.h"
#include "saferead.h"
#include "sites.h"
#include "stack.h"
#include "stamp.h"
#include "statfile.h"
#include "threads.h"
#include "threads.h"
#include "tracefile.h"

namespace monitor {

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

// ===== The tokenizer =====

// Splits the line in c->text (read already) into the words and the number
// and address that the commands take, in one pass: the first four characters
// are upper-cased (the keyword, and any word within them), the second and
// third words are copied, and the number at the start of the second word is
// read, with the address right after it.
static void split_line(command_line *c) {
  for (int i = 0; i < 4 && c->text[i]; i++)
    if (c->text[i] >= 'a' && c->text[i] <= 'z') c->text[i] -= 'a' - 'A';
  bool too_long = false;
  const char *p = c->text;
  scan_word(&p, nullptr, &too_long);
  const char *after = p;
  if (scan_number(&after, &c->number, &c->number_range)) {
    if (!scan_address(&after, &c->address)) c->address = nullptr;
  }
  if (scan_word(&p, c->word1, &too_long) && scan_word(&p, c->word2, &too_long)) {
    // A fourth word too long for its buffer is one that no command takes
    // (TRCMD's cap); only a command that takes it may refuse it.
    bool fourth_long = false;
    scan_word(&p, c->word3, &fourth_long);
    if (fourth_long) std::strcpy(c->word3, "?");
  }
  // Words after the fourth are ignored, but none of the first three may be cut.
  if (too_long) c->line = line_too_long;
}

void read_command(command_line *c) {
  c->number = 0;
  c->number_range = false;
  c->address = nullptr;
  c->word1[0] = c->word2[0] = c->word3[0] = '\0';
  c->text[0] = '\0';
  c->line = stdin_ended ? line_ended : console_read_line(c->text, sizeof c->text);
  if (c->line == line_ok) split_line(c);
}

// ===== Commands =====
// One function per command.  Each returns true when the prompt closes (GO,
// QUIT), false when the loop reads the next command.

static bool help_command(const command_line &, const char *) {
  dbg_help();
  return false;
}

static void pattern_command(int list, const command_line &c) {
  if (c.number < 1 || c.number > lst_slots || std::strlen(c.word2) >= lst_width) {
    synerr();
    return;
  }
  set_pattern(list, c.number - 1, c.word2);
  list_list(list == list_stop ? dbg_stop : dbg_trc);
}

// What BT needs, loaded at the prompt that sets up a stop (a stop pattern, a
// watch mode) when dbg_init left it for later (standard input no terminal):
// the later stop, or watch mode A's checks, then load nothing.
static void load_for_stops() {
  if (!bt_loaded()) bt_load_soon();
}

static bool stop_command(const command_line &c, const char *) {
  if (c.word2[0]) load_for_stops();
  pattern_command(list_stop, c);
  return false;
}

static bool trace_command(const command_line &c, const char *) {
  pattern_command(list_trace, c);
  return false;
}

static bool watch_command(const command_line &c, const char *) {
  if (c.number < 1 || c.number > 3) {
    synerr();
    return false;
  }
  std::int32_t value = 0;
  if (c.address && safe_read(&value, c.address, sizeof value) != sizeof value) {
    std::fprintf(dbg_stream, "\nCannot read memory at %s", atext(c.address).s);
    return false;
  }
  // In mode H the slot's watchpoints move with it, or nothing changes.
  if (dbg_mon_mode == mode_hardware && !hw_arm_slot(c.number - 1, c.address)) return false;
  set_watch_slot(c.number - 1, c.address, value);
  list_watch();
  return false;
}

// The mode of a command's letter, or -1 after the syntax error.
static int mode_letter(const command_line &c) {
  int md = chartomode(static_cast<unsigned char>(c.word1[0]));
  if (md < 0) synerr();
  return md;
}

// WATMD H arms the watch slots as the processor's watchpoints first; where
// that cannot be done the mode stays as it was.
static bool watmd_command(const command_line &c, const char *) {
  if (c.word1[0] == 'H' || c.word1[0] == 'h') {
    void *const addrs[3] = {watch_addr(0), watch_addr(1), watch_addr(2)};
    load_for_stops();  // a trap's report names the writing frame, and a trap cannot load
    if (!hw_arm_all(addrs)) return false;
    set_watch_mode(mode_hardware);
    return false;
  }
  int md = mode_letter(c);
  if (md < 0) return false;
  if (md != mode_off) load_for_stops();
  hw_disarm();
  set_watch_mode(static_cast<std::int16_t>(md));
  return false;
}

static bool stkmd_command(const command_line &c, const char *) {
  std::fputs("\n STACK CHECK NOT INSTALLED !", dbg_stream);
  int md = mode_letter(c);
  if (md >= 0) set_stack_mode(static_cast<std::int16_t>(md));
  return false;
}

static bool level_command(const command_line &c, const char *) {
  set_level(c.number);
  return false;
}

static bool tskip_command(const command_line &c, const char *) {
  set_trace_skip(c.number);
  return false;
}

static bool sskip_command(const command_line &c, const char *) {
  set_stop_skip(c.number);
  return false;
}

static bool snap_command(const command_line &c, const char *) {
  if (c.number < 1 || c.number > 3) synerr();
  std::fputs("\nSNAP FUNCTIONS NOT INSTALLED !", dbg_stream);
  return false;
}

static bool dump_command(const command_line &c, const char *) {
  fmat_hex(static_cast<unsigned char *>(c.address), c.number);
  return false;
}

// The walk begins at this function's own frame, which stands where stk_dmp's
// would: the command loop's frame comes next, then the checkpoint's.
static DBG_FRAME bool stack_command(const command_line &, const char *where) {
  if (where == running_where) {
    std::fputs("\nNot while running: STACK", dbg_stream);
    return false;
  }
  if (__atomic_load_n(&host_without_frame_pointers, __ATOMIC_RELAXED))
    std::fputs("\nSTACK: built without frame pointers", dbg_stream);
  stack_walk(__builtin_frame_address(0), 1);
  return false;
}

static bool local_command(const command_line &, const char *) {
  std::fputs("\nLOCAL STACK DUMP NOT INSTALLED !", dbg_stream);
  return false;
}

static bool go_command(const command_line &, const char *) { return true; }

static bool crck_command(const command_line &c, const char *) {
  const unsigned char *bad = nullptr;
  std::uint16_t crcval;
  if (!crc_block(static_cast<unsigned char *>(c.address), c.number, &crcval, &bad))
    std::fprintf(dbg_stream, "\nCannot read memory at %s", atext(bad).s);
  else if (dbg_crc_ptr && dbg_crclen != 0)
    std::fprintf(dbg_stream, "\nStart Address: %s, Length: %d, CRC: %04x",
                 atext(dbg_crc_ptr).s, dbg_crclen, crcval);
  return false;
}

static bool gran_command(const command_line &c, const char *) {
  if (c.number < 1) synerr();
  else set_gran(c.number);
  return false;
}

static bool stat_command(const command_line &, const char *where) {
  if (where == running_where) status_running();
  else status(where);
  return false;
}

static bool quit_command(const command_line &, const char *) {
  hw_disarm();
  trc_kept_flush();
  settings_switch_off();  // what dbg_quit does; this thread holds the prompt
  return true;
}

static bool save_command(const command_line &c, const char *) {
  dbg_save(c.word1);
  return false;
}

static bool load_command(const command_line &c, const char *) {
  dbg_load(c.word1);
  return false;
}

// The trace mode of TRCMD's letter: a mode letter, or R, J, B, L or P, which
// only the trace mode has; -1 for none.
static int trace_mode(const char *word) {
  if (word[0] == 'R' || word[0] == 'r') return mode_ring;
  if (word[0] == 'J' || word[0] == 'j') return mode_journal;
  if (word[0] == 'B' || word[0] == 'b') return mode_buffered;
  if (word[0] == 'L' || word[0] == 'l') return mode_jsonl;
  if (word[0] == 'P' || word[0] == 'p') return mode_timeline;
  return chartomode(static_cast<unsigned char>(word[0]));
}

static bool trcmd_command(const command_line &c, const char *) {
  int md = trace_mode(c.word1);
  if (md < 0) {
    synerr();
    return false;
  }
  // The journal must be there now; without it the mode stays as it was.
  if (md == mode_journal && !journal_open()) {
    std::fputs("\nCannot open journal", dbg_stream);
    return false;
  }
  // Modes B, L and P take a size cap after the file's name; the other modes
  // pass over a fourth word, as they always have.
  std::uint64_t cap = 0;
  char cap_text[24] = "";
  if (trace_kept(md) && c.word3[0] && !parse_cap(c.word3, &cap, cap_text)) {
    synerr();
    return false;
  }
  set_trace_mode(static_cast<std::int16_t>(md));
  if (const char *name = trace_file_begin(c.word2)) {
    overwrite_answer answer = ask_overwrite(name, true);
    // A timeline is one JSON array: events appended after another file's
    // would not be read, so P takes no append.
    if (answer == overwrite_append && dbg_trc_mode == mode_timeline) {
      std::fputs("\nOperation denied!", dbg_stream);
      answer = overwrite_denied;
    }
    if (answer == overwrite_denied) set_trace_mode(mode_console);
    else oc_tracefile(name, answer == overwrite_append, cap, cap_text);
  }
  return false;
}

static bool threads_command(const command_line &, const char *where) {
  if (where == running_where) list_running_threads();
  else list_threads(where);
  return false;
}

static bool sites_command(const command_line &c, const char *) {
  list_sites(c.word1);
  return false;
}

// BT: the stopped thread; BT n: thread n (its id as THREADS lists it); BT *:
// every held thread.
static bool bt_command(const command_line &c, const char *where) {
  const char *w = c.word1;
  load_for_stops();  // dbg_init's prompt on a script
  if (where == running_where) {  // every thread runs: none is stopped
    if (c.word2[0]) synerr();
    else backtrace_running(w);
    return false;
  }
  if (!*w) {
    backtrace_stopped();
  } else if (c.word2[0]) {
    synerr();
  } else if (std::strcmp(w, "*") == 0) {
    backtrace_all(where);
  } else {
    char *end;
    errno = 0;
    long tid = std::strtol(w, &end, 10);
    if (*end || end == w || w[0] == '-' || w[0] == '+' || errno || tid > 0x7fffffff) synerr();
    else backtrace_thread(static_cast<int>(tid));
  }
  return false;
}

// RING n sets the ring's size; RING alone lists the records it keeps.
static bool ring_command(const command_line &c, const char *) {
  const char *w = c.word1;
  if (!*w) {
    ring_list(dbg_stream);
    return false;
  }
  if (*w == '+' || *w == '-') w++;
  if (*w < '0' || *w > '9' || !ring_resize(c.number)) synerr();
  return false;
}

// STAMP c sets the stamp that records begin with; STAMP alone tells it.
static bool stamp_command(const command_line &c, const char *) {
  if (!c.word1[0]) {
    std::fprintf(dbg_stream, "\nSTAMP: %c", stamp_letter(record_stamp));
    return false;
  }
  int stamp = stamp_of_letter(static_cast<unsigned char>(c.word1[0]));
  if (stamp < 0) synerr();
  else set_stamp(stamp);
  return false;
}

// ===== The command table =====
// Built from the rows of command_table.h, in their order, so that a row's
// index is the one that command_index gives.

#define COMMAND_ROW(name, letters, args, action, completes, from, summary1, summary2) \
  {name, takes_##args, action##_command, {summary1, summary2}},
static const command commands[] = {MONITOR_COMMANDS(COMMAND_ROW)};
#undef COMMAND_ROW

#define HELP_LINE(text) text,
static const char *const more_help[] = {MONITOR_MORE_HELP(HELP_LINE) nullptr};
#undef HELP_LINE

const command *find_command(const char *line) {
  int i = command_index(line);
  return i < 0 ? nullptr : &commands[i];
}

void dbg_help() {
  std::fputs("\nCOMMANDS: ", dbg_stream);
  for (const command &c : commands)
    for (const char *line : c.summary)
      if (line) std::fputs(line, dbg_stream);
  for (const char *const *line = more_help; *line; line++) std::fputs(*line, dbg_stream);
}

// ===== The command loop =====

const char running_where[] = "(running)";

// Reads one operator line and carries it out: command_more when the prompt
// reads on, command_closes after GO or the end of input, command_quit
// after QUIT.
// Inlined, so that a command's frame comes right after the command loop's
// (STACK walks from there).
enum : int { command_more, command_closes, command_quit };
__attribute__((always_inline)) static inline int one_command(const char *where) {
  command_line line;
  read_command(&line);
  if (line.line == line_ended) return command_closes;  // end of input is GO
  const command *c = line.line == line_ok ? find_command(line.text) : nullptr;
  if (!c) {
    if (line.line == line_empty)
      std::fputs("\ninput function in your calling program might have left a newline character",
                 dbg_stream);
    else
      synerr();
    return command_more;
  }
  if (c->args == takes_number && line.number_range) {
    synerr();
    return command_more;
  }
  if (!c->action(line, where)) return command_more;
  return c->action == quit_command ? command_quit : command_closes;
}

DBG_FRAME void dbg_cmds(const char *label) {
  trc_prompt_opened();
  // The label as the checkpoint has it now: the object that holds it may be
  // unloaded while the prompt is open, or another loaded in its place.
  char where[label_text_max];
  label_text(label, where);
  int end;
  do {
    trc_kept_flush();  // the records that mode B keeps waiting, before the operator looks
    std::fputs("\nDBG>> ", dbg_stream);
  } while ((end = one_command(where)) == command_more);
  trc_prompt_closing(where);  // mode P: the stop, as an event of its own
  console_prompt_closing(end == command_quit);  // a replaced break-in handler is said now
}

bool nonstop_command() {
  trc_kept_flush();
  return one_command(running_where) != command_more;
}

}  // namespace monitor
