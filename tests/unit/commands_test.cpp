// SPDX-License-Identifier: MIT
// commands_test.cpp -- the command loop line by line: each typed line's exact
// answer and the state it leaves (by STAT and by the monitor state itself);
// the parse results, the keyword classification, the mode letters and the
// two reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <monitor/dbg.h>

#include "commands.h"
#include "inproc.h"
#include "checkpoint.h"
#include "reports.h"
#include "text.h"

namespace {

// An answer begins with its own newline and ends without one, so the expected output of several
// lines is built by plain concatenation.
const std::string SYN = "\nSYNTAX ERROR";
// What an unset watch slot shows: two hex digits for each byte of a pointer, so 8-byte pointers
// give 16 zeros.
const std::string Z(2 * sizeof(void *), '0');

// Memory that WATCH can watch.
std::int32_t watched_a = 0x12345678;
// Negative, so that a remembered value which lost its sign would show up in the comparison with
// dbg_old3.
std::int32_t watched_b = -2;

// What STAT shows, with the defaults of dbg_init.
struct settings {
  // The text after STOPPED AT. The loop started by dbg_init reports "init"; tests that call
  // status() directly put their own label here.
  std::string label = "init";
  int stp_skip = 0;
  std::string stops[10];
  // Only the first slot gets the "*"; the other nine stay empty, so the default trace listing is
  // the heading and " 1 *".
  std::string traces[10] = {"*"};
  std::string watch[3] = {Z, Z, Z};
  char watch_mode = 'O', stack_mode = 'O', trace_mode = 'C';
  int gran = 1, trc_skip = 0, level = 0;
};

// The parameter is a reference to an array of exactly ten strings, so passing a table of another
// size does not compile. Empty slots are left out, but the rest keep their own numbers: with only
// index 1 set to "a*" the result is the heading followed by "\n 2 a*".
std::string listing(const char *heading, const std::string (&slots)[10]) {
  std::string s = heading;
  for (int i = 0; i < 10; i++)
    if (!slots[i].empty()) s += "\n " + std::to_string(i + 1) + " " + slots[i];
  return s;
}

std::string watch_listing(const settings &s) {
  return "\nNOW WATCHING: 1=" + s.watch[0] + " 2=" + s.watch[1] + " 3=" + s.watch[2];
}

// Builds the whole report by hand, without calling the monitor's own status code, so a change in
// the report's wording or spacing has to be made here too. The mode letters are appended as
// characters because everything to their left has already been joined into a std::string.
std::string stat_text(const settings &s) {
  return "\nSTOPPED AT: " + s.label + "  skip count =" + std::to_string(s.stp_skip) +
         listing("\nSTOPS AT:", s.stops) + listing("\nTRACES AT:", s.traces) + watch_listing(s) +
         "\nMODES: watch = " + s.watch_mode + ", stack check = " + s.stack_mode +
         ", trace = " + s.trace_mode + "\nTRACE CONTROLS: gran = " + std::to_string(s.gran) +
         ", skip = " + std::to_string(s.trc_skip) + ", level = " + std::to_string(s.level);
}

// The code of a mode is the position of its letter: O is 0, S 1, T 2, A 3, C 4 and F 5. The order
// must match the monitor's mode numbers. A letter not in the list comes out as -1 on the usual
// platforms, which is no mode.
int mode_code(char letter) { return static_cast<int>(std::string("OSTACF").find(letter)); }

// The monitor state against what the settings say.
void expect_state(const settings &s, const std::string &row) {
  // The variables are read directly as well as through STAT, so a report that shows the right text
  // over a wrong state still fails. The row text goes into each message because many rows pass
  // through these same lines.
  EXPECT_EQ(dbg_stp_skip, s.stp_skip) << row;
  EXPECT_EQ(dbg_trc_skip, s.trc_skip) << row;
  EXPECT_EQ(dbg_level, s.level) << row;
  EXPECT_EQ(dbg_gran, s.gran) << row;
  EXPECT_EQ(dbg_mon_mode, mode_code(s.watch_mode)) << row;
  EXPECT_EQ(dbg_stk_mode, mode_code(s.stack_mode)) << row;
  EXPECT_EQ(dbg_trc_mode, mode_code(s.trace_mode)) << row;
  for (int i = 0; i < 10; i++) {
    // The right-hand side is a std::string, so the pattern's text is compared and not a pointer.
    // An empty string stands for a free slot.
    EXPECT_EQ(dbg_stop[i], s.stops[i]) << row << ", stop slot " << i + 1;
    EXPECT_EQ(dbg_trc[i], s.traces[i]) << row << ", trace slot " << i + 1;
  }
  // The three watch pointers are separate variables, gathered here so that a loop can compare
  // them. A slot that is off must hold null, which addr() has to turn into the same zeros as the
  // default in settings.
  void *pts[3] = {dbg_pt1, dbg_pt2, dbg_pt3};
  for (int i = 0; i < 3; i++) EXPECT_EQ(addr(pts[i]), s.watch[i]) << row;
}

// The 24 entries are one heading, 20 command lines and 3 continuation lines, numbers the layout
// test at the end relies on. The size is written out: a 25th entry would not compile, and a
// missing one would leave a null pointer that help_text() would then append.
const char *const help_texts[24] = {
    "\nCOMMANDS: ",
    "\n STAT             -- report debugging system status.",
    "\n STOP  n pattern  -- define stop pattern no. n.",
    "\n TRACE n pattern  -- define trace pattern no. n.",
    "\n SSKIP n          -- skip n stop points.",
    "\n TSKIP n          -- skip n trace points.",
    "\n WATCH n addr     -- declare watch address no. n.",
    "\n WATMD c          -- watch checking is OFF (c=O), Stop point only",
    "\n                     (c=S), Trace point only (c=T), or Always (c=A).",
    "\n TRCMD c filename -- trace output on console (c=C), on file named <filename> ",
    "\n                     (c=F) or both (c=A) (default name is TRACE.DAT).",
    "\n LEVEL n          -- enable all traces with level n, n-1, ... 0.",
    "\n GRAN  n          -- enable every nth trace point only.",
    "\n STACK            -- produce stack trace.",
    "\n STKMD c          -- stack checking is OFF (c=O), Stop point only",
    "\n                     (c=S), Trace point only (c=T), or Always (c=A).",
    "\n LOCAL n          -- print locals in n most recent stack frames.",
    "\n DUMP  len start  -- print hex dump for memory block.",
    "\n CRCK  len start  -- compute CRC on memory block.",
    "\n SNAP  n          -- invoke nth user supplied snapshot.",
    "\n QUIT             -- quits debugger and finishes program.",
    "\n GO               -- resume execution and go to next stop point.",
    "\n SAVE  filename   -- save system status in <filename> (default is STAT.DAT).",
    "\n LOAD  filename   -- load system status from <filename> (default is STAT.DAT).",
};

// The lines of the commands added since, after the 24, in their order.
const char *const added_help_texts[] = {
    "\n THREADS          -- list the threads waiting at checkpoints.",
    "\n SITES pattern    -- list the checkpoints (all, or those matching pattern).",
    "\n BT               -- symbolic backtrace of the stopped thread.",
    "\n RING  n          -- keep the last n trace records (no n: list them).",
    "\n STAMP c          -- stamp records with time (c=T), thread (c=I), both (c=B) or nothing (c=O).",
    "\n TRCMD J          -- trace output to the systemd journal.",
    "\n WATMD H          -- watch with the processor: stop at the instruction that writes.",
    "\n TRCMD B filename -- trace output on file only, kept open and buffered.",
    "\n TRCMD L filename -- trace output as JSON lines, kept open and buffered.",
    "\n TRCMD P filename -- trace output as a timeline (trace events), kept open and buffered.",
};
// Counted from the array, so a new entry adjusts the layout test by itself. That test takes each
// entry to be exactly one command line; an entry with a continuation line would break its counts.
constexpr std::size_t added_help_count = sizeof added_help_texts / sizeof added_help_texts[0];

// The order matters: the summary must give the original lines first and the added ones after them.
std::string help_text() {
  std::string s;
  for (const char *t : help_texts) s += t;
  for (const char *t : added_help_texts) s += t;
  return s;
}

// ===== The typed-line table =====

// Lines typed at the first prompt (one row may type several, separated by
// newlines); `want` is everything written after the first prompt, the
// prompts between the row's lines included.  Unless the row ends the loop,
// STAT is typed after it and must show `state`, and input then ends.
struct row {
  std::string typed;
  std::string want;
  settings state;
  // When true, the STAT typed after the row must stay unread and unanswered, so `want` is then the
  // complete output. The state is still checked through the monitor variables.
  bool ends = false;
};

// Starts from the defaults and applies one change, so a row names just what differs. The parameter
// is a plain function pointer, so the lambda cannot capture; states that depend on an address
// found at run time are therefore built as local variables in typed_lines().
settings with(void (*change)(settings &)) {
  settings s;
  change(s);
  return s;
}

// The table is built by a function because some rows contain the addresses of the watched
// variables, which are turned into text at run time.
std::vector<row> typed_lines() {
  const std::string A = addr(&watched_a);
  const std::string B = addr(&watched_b);
  const settings d;
  // For the row that types the address in lower case behind 0x. WATCH must accept that and still
  // list it in the form addr() gives. The cast to unsigned char is needed because tolower() is
  // undefined for negative values.
  std::string lower_b = B;
  for (char &c : lower_b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The notice does not mean the command was refused: "STKMD a" prints it and still sets the mode
  // to A. With a bad or missing letter the notice comes first, then the syntax error, and the mode
  // stays as it was.
  const std::string stk = "\n STACK CHECK NOT INSTALLED !";
  const std::string snap = "\nSNAP FUNCTIONS NOT INSTALLED !";
  // The longest pattern a slot takes. One more character makes 40, which is a syntax error and
  // must leave the pattern already in the slot unchanged.
  const std::string long_pattern(39, 'p');
  // The same address in slots 2 and 3 shows that the typed number picks the slot and that the
  // other slots stay off.
  settings watch_a = d, watch_b2 = d, watch_b3 = d;
  watch_a.watch[0] = A;
  watch_b2.watch[1] = B;
  watch_b3.watch[2] = B;
  settings long_stop = d;
  long_stop.stops[0] = long_pattern;

  // Numbers must fit 16 bits. 65537 would become 1 if it were cut down, a valid slot, so those
  // rows catch silent wrapping; STAT ignores its number and accepts 99999. A missing or unreadable
  // number counts as 0: LEVEL then sets 0, while STOP and GRAN refuse it. For the length limits,
  // "LEVEL 7" with 120 blanks is 127 characters and passes, and 121 blanks fail. The word limit
  // covers the keyword and the two words after it, not a third one.
  return {
      // GO, QUIT and the end of input end the loop.
      {"go", "", d, true},
      {"Go", "", d, true},
      {"GO", "", d, true},
      {"GO ", SYN, d},
      {"GOTO", SYN, d},
      {"GO 1", SYN, d},
      {" GO", SYN, d},
      {"\tgo", SYN, d},
      // STOP and TRACE.
      {"stopover 2 a*", "\nSTOPS AT:\n 2 a*", with([](settings &s) { s.stops[1] = "a*"; })},
      {"sToP 1 AbC", "\nSTOPS AT:\n 1 AbC", with([](settings &s) { s.stops[0] = "AbC"; })},
      {"STO 2 a*", SYN, d},
      {"STOP 1 keep\nSTOP 0 x\nSTOP 11 x\nSTOP x y\nSTOP -1 x",
       "\nSTOPS AT:\n 1 keep" + P + SYN + P + SYN + P + SYN + P + SYN,
       with([](settings &s) { s.stops[0] = "keep"; })},
      {"STOP 3 abc\nSTOP 5 x\nSTOP 3",
       "\nSTOPS AT:\n 3 abc" + P + "\nSTOPS AT:\n 3 abc\n 5 x" + P + "\nSTOPS AT:\n 5 x",
       with([](settings &s) { s.stops[4] = "x"; })},
      {"STOP 3", "\nSTOPS AT:", d},
      {"STOP 10 last 1_* more words", "\nSTOPS AT:\n 10 last",
       with([](settings &s) { s.stops[9] = "last"; })},
      {"TRACE 10 z*", "\nTRACES AT:\n 1 *\n 10 z*", with([](settings &s) { s.traces[9] = "z*"; })},
      {"TRACES 1 u?", "\nTRACES AT:\n 1 u?", with([](settings &s) { s.traces[0] = "u?"; })},
      {"TRACE 1", "\nTRACES AT:", with([](settings &s) { s.traces[0] = ""; })},
      {"TRACE 11 x\nTRACE 0 x", SYN + P + SYN, d},
      // WATCH: the address of memory that can be read, and of memory that cannot.
      {"WATCH 1 " + A, watch_listing(watch_a), watch_a},
      {"WATCHES 2 " + B, watch_listing(watch_b2), watch_b2},
      {"WATCH 3 0x" + lower_b, watch_listing(watch_b3), watch_b3},
      {"WATCH 2 1A2B", "\nCannot read memory at " + Z.substr(4) + "1A2B", d},
      {"WATCH 1 " + A + "\nWATCH 1", watch_listing(watch_a) + P + watch_listing(d), d},
      {"WATCH 1 " + A + "\nWATCH 1 zz", watch_listing(watch_a) + P + watch_listing(d), d},
      {"WATCH one 1A2B\nWATCH 4 1000\nWATCH 0 " + A, SYN + P + SYN + P + SYN, d},
      // The modes.
      {"WATMD s", "", with([](settings &s) { s.watch_mode = 'S'; })},
      {"WATMD stop", "", with([](settings &s) { s.watch_mode = 'S'; })},
      {"watmd F", "", with([](settings &s) { s.watch_mode = 'F'; })},
      {"WATMD T\nWATMD\nWATMD x\nWATMD 3", P + SYN + P + SYN + P + SYN,
       with([](settings &s) { s.watch_mode = 'T'; })},
      {"STKMD q", stk + SYN, d},
      {"STKMD", stk + SYN, d},
      {"STKMD a", stk, with([](settings &s) { s.stack_mode = 'A'; })},
      {"STKMD c", stk, with([](settings &s) { s.stack_mode = 'C'; })},
      // Numbers.
      {"LEVEL 3\nLEVEL", P, d},
      {"LEVEL -2", "", with([](settings &s) { s.level = -2; })},
      {"LEVEL +5", "", with([](settings &s) { s.level = 5; })},
      {"LEVEL 5x", "", with([](settings &s) { s.level = 5; })},
      {"LEVEL x5", "", d},
      {"LEVEL 1 2", "", with([](settings &s) { s.level = 1; })},
      {"TSKIP 5", "", with([](settings &s) { s.trc_skip = 5; })},
      {"SSKIP 3\nTSKIP 5", P, with([](settings &s) {
         s.stp_skip = 3;
         s.trc_skip = 5;
       })},
      {"SSKIP -7", "", with([](settings &s) { s.stp_skip = -7; })},
      {"GRAN 4\nGRAN 0\nGRAN -3\nGRAN", P + SYN + P + SYN + P + SYN,
       with([](settings &s) { s.gran = 4; })},
      {"GRAN 7", "", with([](settings &s) { s.gran = 7; })},
      {"LEVEL 32767", "", with([](settings &s) { s.level = 32767; })},
      {"LEVEL -32768", "", with([](settings &s) { s.level = -32768; })},
      {"LEVEL 32768\nLEVEL -32769", SYN + P + SYN, d},
      {"GRAN 65537\nSTOP 65537 x\nTRACE 65537 x\nWATCH 65537 " + A, SYN + P + SYN + P + SYN + P + SYN,
       d},
      {"SSKIP 99999999999999999999\nTSKIP -99999999999999999999", SYN + P + SYN, d},
      {"SNAP 65538", SYN, d},
      {"STAT 99999", stat_text(d), d},
      // The commands that are not installed.
      {"SNAP 2", snap, d},
      {"SNAP 1\nSNAP 3", snap + P + snap, d},
      {"SNAP 9", SYN + snap, d},
      {"SNAP", SYN + snap, d},
      {"SNAP 0", SYN + snap, d},
      {"LOCAL 4", "\nLOCAL STACK DUMP NOT INSTALLED !", d},
      {"LOCAL", "\nLOCAL STACK DUMP NOT INSTALLED !", d},
      // No command.
      {"HELP", SYN, d},
      {"", "\ninput function in your calling program might have left a newline character", d},
      {"   ", SYN, d},
      {"\t", SYN, d},
      {"123", SYN, d},
      // The reports.
      {"?", help_text(), d},
      {"?xyz", help_text(), d},
      {"? STAT", help_text(), d},
      {"STAT", stat_text(d), d},
      {"status", stat_text(d), d},
      {"STOP 2 a\nSTOP 5 b\nSTAT",
       "\nSTOPS AT:\n 2 a" + P + "\nSTOPS AT:\n 2 a\n 5 b" + P +
           stat_text(with([](settings &s) {
             // These settings are needed twice: here for the STAT typed in the row itself, and
             // below for the STAT the test adds after every row.
             s.stops[1] = "a";
             s.stops[4] = "b";
           })),
       with([](settings &s) {
         s.stops[1] = "a";
         s.stops[4] = "b";
       })},
      // Limits: a line of 127 characters, a word of 79, a pattern of 39.
      {"LEVEL 7" + std::string(120, ' '), "", with([](settings &s) { s.level = 7; })},
      {"LEVEL 7" + std::string(121, ' '), SYN, d},
      {std::string(127, 'x') + "STAT", SYN, d},
      {"LEVEL 8 " + std::string(400, 'y') + "\nLEVEL 9", SYN + P,
       with([](settings &s) { s.level = 9; })},
      {"LEVEL 3 " + std::string(79, 'w'), "", with([](settings &s) { s.level = 3; })},
      {"LEVEL 3 " + std::string(80, 'w'), SYN, d},
      {"LEVEL 3 " + std::string(80, 'w') + " z", SYN, d},
      {"LEVEL 3 a " + std::string(100, 'w'), "", with([](settings &s) { s.level = 3; })},
      {"LEVEL" + std::string(74, 'L') + " 3", "", with([](settings &s) { s.level = 3; })},
      {"LEVEL" + std::string(75, 'L') + " 3", SYN, d},
      {"STOP 1 " + long_pattern, "\nSTOPS AT:\n 1 " + long_pattern, long_stop},
      {"STOP 1 " + long_pattern + "\nSTOP 1 " + long_pattern + "q",
       "\nSTOPS AT:\n 1 " + long_pattern + P + SYN, long_stop},
      {"TRACE 2 " + long_pattern + "q", SYN, d},
  };
}

TEST(CommandLoop, EveryTypedLineAnswersExactlyAndLeavesItsState) {
  for (const row &r : typed_lines()) {
    // STAT is added to every row, also to those that end the loop, where it proves that nothing
    // more is read.
    std::string input = r.typed + "\nSTAT\n";
    // Each row starts the monitor afresh through dbg_init, and the expected states rely on that:
    // they are written as differences from the defaults, not from the row before.
    std::string out = with_input(input, [] { dbg_init(); });
    // For a row that does not end the loop, the tail is the prompt at which STAT is typed, its
    // report, and one last prompt that meets the end of input.
    std::string want = P + r.want + (r.ends ? "" : P + stat_text(r.state) + P);
    EXPECT_EQ(out, want) << "typed: " << r.typed;
    expect_state(r.state, r.typed);
  }
}

TEST(CommandLoop, WatchRemembersTheValueAtTheAddress) {
  const std::string A = addr(&watched_a), B = addr(&watched_b);
  // A value that none of the checks expects, so a slot that was never written cannot pass by luck.
  for (int i = 0; i < 3; i++) watch_old(i) = 77;
  with_input("WATCH 1 " + A + "\nWATCH 3 " + B + "\nWATCH 2 " + A + "\nWATCH 2\n",
             [] { dbg_init(); });
  // Slot 1 must hold what was in memory when WATCH was typed. Slot 2 was given the same address
  // and then switched off, so it must be back at 0 and not keep 0x12345678.
  EXPECT_EQ(dbg_old1, 0x12345678);
  EXPECT_EQ(dbg_old2, 0);  // switched off again: no value
  EXPECT_EQ(dbg_old3, -2);
  // An address that cannot be read changes neither the slot nor its value.
  with_input("WATCH 1 " + A + "\nWATCH 1 10\n", [] { dbg_init(); });
  // The second WATCH names address 10 hex, which cannot be read. Both the pointer and the
  // remembered value must still be those of the first WATCH.
  EXPECT_EQ(dbg_pt1, &watched_a);
  EXPECT_EQ(dbg_old1, 0x12345678);
}

TEST(CommandLoop, QuitSwitchesOffAndKeepsTheRest) {
  const std::string A = addr(&watched_a);
  std::string out = with_input(
      "GRAN 3\nSSKIP 2\nTSKIP 4\nLEVEL 2\nWATMD A\nSTKMD T\nSTOP 1 x\nTRACE 2 y\nWATCH 1 " + A +
          "\nQUIT\nSTAT\n",
      [] { dbg_init(); });
  // GRAN, SSKIP, TSKIP, LEVEL and WATMD answer nothing, so six prompts stand in a row before the
  // STKMD notice. The last prompt is the one QUIT was typed at; no report follows, so the STAT
  // after it was not read.
  EXPECT_EQ(out, P + P + P + P + P + P + "\n STACK CHECK NOT INSTALLED !" + P +
                     "\nSTOPS AT:\n 1 x" + P + "\nTRACES AT:\n 1 *\n 2 y" + P +
                     "\nNOW WATCHING: 1=" + A + " 2=" + Z + " 3=" + Z + P);
  // QUIT must empty the stop and trace patterns, the default "*" included, set the level to 0 and
  // return the watch and stack modes to O. The granularity, both skip counts, the watched address
  // and its remembered value survive.
  settings s;
  s.traces[0] = "";
  s.gran = 3;
  s.stp_skip = 2;
  s.trc_skip = 4;
  s.watch[0] = A;
  expect_state(s, "after QUIT");
  EXPECT_EQ(dbg_old1, 0x12345678);
}

TEST(CommandLoop, EndOfInputIsGoAndStaysSo) {
  // The input has no final newline, yet the line must be carried out. The three prompts are the
  // one LEVEL is typed at, the one that meets the end of input, and the one of the second call.
  std::string out = with_input("LEVEL 2", [] {
    dbg_init();
    dbg_cmds("later");  // input has ended: the prompt returns at once
  });
  EXPECT_EQ(out, P + P + P);
  // The level is what tells GO from QUIT here: QUIT would have set it back to 0.
  EXPECT_EQ(dbg_level, 2);
}

// ===== Parsing =====

struct parsed {
  std::string command;  // the keyword of the command the line names, "" for none
  std::int16_t number;
  std::string word1, word2;
  // Only compared, never followed: the values are made up from the hex digits in the test lines
  // and need not point at real memory.
  void *ptr;
};

// Turns "no command" into an empty string, so callers can compare the result without testing for
// null. What comes back is the keyword from the command table, not the text typed: "TRAC" gives
// "TRACE".
const char *name_of(const char *line) {
  const command *c = find_command(line);
  return c ? c->name : "";
}

parsed parse(const std::string &line) {
  command_line c;
  std::memset(&c, 'x', sizeof c);  // stale contents must not show through
  with_input(line, [&] { read_command(&c); });
  // The command is looked up only for a good line, but the number, words and address are handed on
  // whatever was read. read_command therefore has to clear them for empty lines and at the end of
  // input too.
  return {c.line == line_ok ? name_of(c.text) : "", c.number, c.word1, c.word2, c.address};
}

void *at(std::uintptr_t a) { return reinterpret_cast<void *>(a); }

// The address is read from where the number stopped. "2abc" gives the number 2 and then the
// address ABC hex, while "5x 7" stops at the x and gives null. Upper-casing goes by position and
// not by word: in "x y z" the first four characters include the y, so the first word comes back as
// "Y" while z keeps its case.
TEST(Parse, FillsEveryResult) {
  struct {
    const char *line;
    parsed want;
  } cases[] = {
      // The address is read after any number, whether the command uses it or not.
      {"STOP 3 abc\n", {"STOP", 3, "3", "abc", at(0xABC)}},
      {"stop 3 xyz", {"STOP", 3, "3", "xyz", nullptr}},  // last line without its newline
      {"WATCH 2 1A2B\n", {"WATCH", 2, "2", "1A2B", at(0x1A2B)}},
      {"WATCH 2 0x7fff0\n", {"WATCH", 2, "2", "0x7fff0", at(0x7fff0)}},
      {"WATCH 2abc\n", {"WATCH", 2, "2abc", "", at(0xABC)}},  // %p right after the number
      {"DUMP 16 ffff 99\n", {"DUMP", 16, "16", "ffff", at(0xffff)}},
      {"DUMP 16 zz\n", {"DUMP", 16, "16", "zz", nullptr}},
      {"DUMP x 1A2B\n", {"DUMP", 0, "x", "1A2B", nullptr}},  // no number, so no address
      {"LEVEL -5 7\n", {"LEVEL", -5, "-5", "7", at(7)}},
      {"LEVEL 5x 7\n", {"LEVEL", 5, "5x", "7", nullptr}},
      {"STOP 1_x y\n", {"STOP", 1, "1_x", "y", nullptr}},
      {"SAVE file 12\n", {"SAVE", 0, "file", "12", nullptr}},
      {"TRCMD f trc.txt extra\n", {"TRCMD", 0, "f", "trc.txt", nullptr}},
      // The first four characters are upper-cased, words in them included.
      {"x y z\n", {"", 0, "Y", "z", nullptr}},
      {"go\n", {"GO", 0, "", "", nullptr}},
      {"?a b\n", {"?", 0, "B", "", nullptr}},
      {"  \t stat  \n", {"", 0, "", "", nullptr}},  // no word upper-cased past the fourth
      {"\n", {"", 0, "", "", nullptr}},
      {"   \n", {"", 0, "", "", nullptr}},
      {"", {"", 0, "", "", nullptr}},
  };
  for (const auto &c : cases) {
    parsed p = parse(c.line);
    EXPECT_EQ(p.command, c.want.command) << c.line;
    EXPECT_EQ(p.number, c.want.number) << c.line;
    EXPECT_EQ(p.word1, c.want.word1) << c.line;
    EXPECT_EQ(p.word2, c.want.word2) << c.line;
    EXPECT_EQ(p.ptr, c.want.ptr) << c.line;
  }
}

// Length and number range are reported separately, and one line can fail both: a word of eighty 1s
// is too long and out of range. The limits are tried from both sides: 127 characters pass and 128
// fail, a word of 79 passes and one of 80 fails, -32768 passes and -32769 does not.
TEST(Parse, ReportsWhatReadingTheLineFound) {
  struct {
    std::string input;
    int line;
    bool range;
  } cases[] = {
      {"LEVEL 1\n", line_ok, false},
      {"\n", line_empty, false},
      {"", line_ended, false},
      {"LEVEL 1" + std::string(120, ' ') + "\n", line_ok, false},
      {"LEVEL 1" + std::string(121, ' ') + "\n", line_too_long, false},
      {std::string(79, 'a') + "\n", line_ok, false},
      {std::string(80, 'a') + "\n", line_too_long, false},
      {"LEVEL " + std::string(80, '1') + "\n", line_too_long, true},
      {"LEVEL 40000\n", line_ok, true},
      {"LEVEL -32769\n", line_ok, true},
      {"LEVEL -32768\n", line_ok, false},
      {"SAVE 40000\n", line_ok, true},  // the command decides whether it matters
  };
  for (const auto &c : cases) {
    command_line l;
    with_input(c.input, [&] { read_command(&l); });
    EXPECT_EQ(l.line, c.line) << c.input;
    EXPECT_EQ(l.number_range, c.range) << c.input;
  }
}

TEST(Parse, KeepsReadingLineByLine) {
  // Three lines read one after the other from the same input; the over-long
  // one in the middle is consumed whole.
  std::string input = "STOP 1 a\n" + std::string(300, 'b') + "\nTRACE 2 c\n";
  // Results are collected inside the lambda and compared after it, so one comparison shows the
  // whole sequence if a line is read out of step.
  std::vector<std::string> names;
  std::vector<std::string> patterns;
  with_input(input, [&] {
    // Four reads for three lines: the last one meets the end of input and must give no command.
    for (int i = 0; i < 4; i++) {
      command_line l;
      read_command(&l);
      names.push_back(l.line == line_ok ? name_of(l.text) : "");
      patterns.push_back(l.line == line_ok ? l.word2 : "");
    }
  });
  // The 300 characters must use up exactly one read. If the rest of that line were left in the
  // input, it would come back as further lines and TRACE would not be third.
  EXPECT_EQ(names, (std::vector<std::string>{"STOP", "", "TRACE", ""}));
  EXPECT_EQ(patterns, (std::vector<std::string>{"a", "", "c", ""}));
}

// ===== Classification =====

// Which command a line names: four letters for most keywords, the whole line
// for GO, the first character for ?.
TEST(Keywords, WhichCommandALineNames) {
  // The lookup itself is case-sensitive: "stop" names nothing here, because upper-casing belongs
  // to reading the line. A prefix needs all four letters, so "STO" fails while "STOPx" and "STOP
  // 1" both name STOP. GO must match the whole text, so even a trailing blank spoils it.
  struct {
    const char *str;
    const char *command;
  } cases[] = {
      {"?", "?"},          {"?anything", "?"},   {"STOP", "STOP"},   {"STOPOVER", "STOP"},
      {"TRACE", "TRACE"},  {"TRAC", "TRACE"},    {"WATCH", "WATCH"}, {"WATC", "WATCH"},
      {"WATMD", "WATMD"},  {"STKMD", "STKMD"},   {"LEVEL", "LEVEL"}, {"TSKIP", "TSKIP"},
      {"SSKIP", "SSKIP"},  {"SNAP", "SNAP"},     {"DUMP", "DUMP"},   {"STACK", "STACK"},
      {"LOCAL", "LOCAL"},  {"GO", "GO"},         {"CRCK", "CRCK"},   {"GRAN", "GRAN"},
      {"STAT", "STAT"},    {"STATUS", "STAT"},   {"QUIT", "QUIT"},   {"SAVE", "SAVE"},
      {"LOAD", "LOAD"},    {"TRCMD", "TRCMD"},   {"TRCM", "TRCMD"},  {"STO", ""},
      {"STOPx", "STOP"},   {"STOP 1", "STOP"},   {"GO ", ""},        {"GOTO", ""},
      {"G", ""},           {"", ""},             {" STOP", ""},      {"stop", ""},
      {"HELP", ""},        {"TRC", ""},          {"WAT", ""},        {"STA", ""},
      {"LOCALS", "LOCAL"}, {"GRANULE", "GRAN"},  {"QUI", ""},        {"Q", ""},
      {"!", ""},
  };
  for (const auto &c : cases) EXPECT_STREQ(name_of(c.str), c.command) << '"' << c.str << '"';
}

// Every row of the command table is reached by its own keyword and by its
// first four letters, and the summary lists each of them.
TEST(Keywords, EveryCommandIsReachedAndSummarised) {
  // The keywords are taken from the printed summary, so a command added there is checked without
  // touching this test.
  std::string help = captured([] { dbg_help(); });
  // `line` stands on the newline before each help line; the increment steps past it so that strchr
  // finds the next one, and the loop ends when none is left.
  for (const char *line = help.c_str(); (line = std::strchr(line, '\n')); line++) {
    // Fifteen letters at most are scanned, which leaves room for the terminating zero.
    char word[16] = "";
    // The heading is skipped because no blank follows its newline. Continuation lines are skipped
    // because the scan set does not pass over blanks, so it matches nothing there. Requiring two
    // letters still lets GO and BT through.
    if (line[1] != ' ' || std::sscanf(line + 2, "%15[A-Z]", word) != 1 || std::strlen(word) < 2)
      continue;
    EXPECT_STREQ(name_of(word), word);
    std::string four(word, std::strlen(word) < 4 ? std::strlen(word) : 4);
    // GO and BT have fewer than four letters, so the prefix rule does not apply to them. For the
    // others, "WATCxyz" for example must still lead to WATCH.
    if (four.size() == 4) {
      EXPECT_STREQ(name_of((four + "xyz").c_str()), word);
    }
  }
}

// ===== Mode letters =====

TEST(Modes, LettersAndCodes) {
  // The position in this string is the mode number, the same order as in mode_code().
  const char *letters = "OSTACF";
  for (int md = 0; md < 6; md++) {
    EXPECT_EQ(chartomode(letters[md]), md);
    EXPECT_EQ(chartomode(letters[md] - 'A' + 'a'), md);
    // A valid mode must give its letter without writing anything; the capture is there to prove
    // the silence.
    std::string out = captured([&] { EXPECT_EQ(modetoch(md), letters[md]); });
    EXPECT_EQ(out, "");
  }
  // E is in the list because modetoch() returns it for a bad mode. It must not be taken back as a
  // mode letter, in either case.
  for (int ch : std::initializer_list<int>{'x', 'X', 'E', 'e', '0', '5', ' ', '\0', '?', 0xCF, -1})
    EXPECT_EQ(chartomode(ch), -1) << ch;
  // A bad number has two effects, checked together: the letter E comes back and one syntax error
  // is written.
  for (int md : {6, -1, 7, 32767, -32768}) {
    std::string out = captured([&] { EXPECT_EQ(modetoch(md), 'E') << md; });
    EXPECT_EQ(out, SYN) << md;
  }
}

// ===== Reports =====

TEST(Reports, StatusShowsEveryField) {
  const std::string A = addr(&watched_a);
  // The state is set up by typing commands, with nearly every field moved off its default so that
  // two fields swapped in the report would show. GO then ends the loop and leaves it all in place.
  std::string out = with_input("STOP 2 two\nSTOP 5 five\nTRACE 1\nTRACE 3 t*\nWATCH 3 " + A +
                                   "\nSSKIP 3\nTSKIP 5\nGRAN 9\nLEVEL -4\nWATMD t\nSTKMD s\nGO\n",
                               [] { dbg_init(); });
  // Stops the test here if the loop wrote nothing, since the report below would then be judged on
  // a state that was never set up.
  ASSERT_NE(out, "");
  settings s;
  s.label = "where";
  s.stops[1] = "two";
  s.stops[4] = "five";
  s.traces[0] = "";
  s.traces[2] = "t*";
  s.watch[2] = A;
  s.stp_skip = 3;
  s.trc_skip = 5;
  s.gran = 9;
  s.level = -4;
  s.watch_mode = 'T';
  s.stack_mode = 'S';
  EXPECT_EQ(captured([] { status("where"); }), stat_text(s));
  // A null label must print as this text and must not crash the report.
  s.label = "(null)";
  EXPECT_EQ(captured([] { status(nullptr); }), stat_text(s));
}

TEST(Reports, BadModesAreReportedInTraceStackWatchOrder) {
  // Empty input ends the loop at the first prompt, so this leaves the defaults in place.
  with_input("", [] { dbg_init(); });
  // The setters are called directly because the typed commands refuse such values and could not
  // produce this state.
  set_trace_mode(9);
  set_stack_mode(-1);
  set_watch_mode(7);
  std::string out = captured([] { status("x"); });
  // Put back before the checks, so a failing check cannot leave bad modes behind.
  set_trace_mode(mode_console);
  set_stack_mode(mode_off);
  set_watch_mode(mode_off);
  // All three errors appear between the watch line and the MODES line, so the mode letters are
  // worked out before any of that line is written. Each bad mode then shows as E.
  EXPECT_EQ(out, "\nSTOPPED AT: x  skip count =0\nSTOPS AT:\nTRACES AT:\n 1 *\nNOW WATCHING: 1=" + Z +
                     " 2=" + Z + " 3=" + Z + SYN + SYN + SYN +
                     "\nMODES: watch = E, stack check = E, trace = E"
                     "\nTRACE CONTROLS: gran = 1, skip = 0, level = 0");
  // With one bad mode there must be one error only, and the other two letters must be unaffected.
  set_watch_mode(7);
  out = captured([] { status("x"); });
  set_watch_mode(mode_off);
  // The search text runs from the last watch address through a single error to MODES, so a second
  // error in between would make it fail.
  EXPECT_NE(out.find(Z + SYN + "\nMODES: watch = E, stack check = O, trace = C"), std::string::npos)
      << out;
}

TEST(Reports, HelpIsTwentyFourTexts) {
  std::string out = captured([] { dbg_help(); });
  EXPECT_EQ(out, help_text());
  // The layout: the dashes in columns 19 and 20 of every command line, 21
  // blanks before every continuation.
  std::vector<std::string> lines;
  // Starts at 1 to skip the newline the text opens with. The last line has no newline after it, so
  // its end is set to the end of the text; `a` then passes the size and the loop stops.
  for (std::size_t a = 1, b; a <= out.size(); a = b + 1) {
    b = out.find('\n', a);
    if (b == std::string::npos) b = out.size();
    lines.push_back(out.substr(a, b - a));
  }
  // An assertion that ends the test, because the checks below take lines[0] to be the heading and
  // count on the number of lines.
  ASSERT_EQ(lines.size(), 24u + added_help_count);
  std::size_t commands = 0;
  for (std::size_t i = 1; i < lines.size(); i++) {
    if (lines[i].compare(0, 21, std::string(21, ' ')) == 0) continue;
    commands++;
    // Counted from 0, position 18 is column 19. In the STAT line that is one blank, four letters
    // and 13 blanks before the dashes.
    EXPECT_EQ(lines[i].substr(18, 2), "--") << lines[i];
    EXPECT_EQ(lines[i][0], ' ') << lines[i];
  }
  // The 20 are the 24 original lines without the heading and the three continuations; each added
  // line counts as one command.
  EXPECT_EQ(commands, 20u + added_help_count);
  // The 24 texts end as they always did, before the added ones.
  std::size_t end24 = out.size();
  // Taking the lengths of the added lines off the total gives the position where the original text
  // ends, and the 22 characters before it must be the end of the LOAD line.
  for (const char *t : added_help_texts) end24 -= std::strlen(t);
  EXPECT_EQ(out.substr(end24 - 22, 22), "(default is STAT.DAT).");
}

}  // namespace
