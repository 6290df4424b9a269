// SPDX-License-Identifier: MIT
// console_term_test.cpp -- transcripts of the terminal console and of the
// operator lines of DBG_COMMANDS: the controlling terminal of a
// pseudo-terminal while the host's own streams carry data, and the break-in
// by Ctrl-C.
#include <gtest/gtest.h>

#include "console_helpers.h"

using namespace console_tests;

namespace {

// ===== DBG_COMMANDS =====

// Runs a host with its standard input from `input` and the given
// environment.
run_output run_with(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &input, const scratch_dir &dir, bool new_session = false) {
  write_file(dir.file("stdin"), input);
  int in = open(dir.file("stdin").c_str(), O_RDONLY);
  return run_on(argv, env, in, new_session);
}

// The run's own "&u" address made a fixed text, to compare two runs.
std::string same_address(std::string text) {
  std::size_t at = text.find("&u = ");
  if (at != std::string::npos) text.replace(at + 5, 2 * sizeof(void *), "<addr>");
  return text;
}

TEST(ScriptedCommands, RunAsIfTypedWithNoPromptWaiting) {
  scratch_dir dir;
  run_output typed = run_with({TESTDRV_PATH}, {}, "LEVEL 1\nGO\n", dir);
  // Standard input holds a line that must not be read.
  run_output scripted = run_with({TESTDRV_PATH}, {"DBG_COMMANDS=LEVEL 1;GO"}, "QUIT\n", dir);
  EXPECT_EQ(scripted.status, 0);
  EXPECT_EQ(scripted.err, "");
  EXPECT_EQ(same_address(scripted.out),
            same_address(prompt + "LEVEL 1" + prompt + "GO" +
                         typed.out.substr(2 * prompt.size())));
  // The 41 records of level 1: 1_init3 and 40 of u.
  EXPECT_EQ(count_of(scripted.out, "\nu u="), 40);
  EXPECT_EQ(count_of(scripted.out, "\n1_init3 "), 1);
}

// Malformed lines, newlines between commands, scripts from files (and
// files that cannot be read), QUIT: the files of tests/transcripts/scripted.

TEST(ScriptedCommands, ApplyWithNoConsoleAtAll) {
  // No terminal: the console is none, and the script sets up a trace file.
  scratch_dir dir;
  std::string trace = dir.file("trace.log");
  run_output r = run_with({TESTDRV_PATH},
                          {"DBG_CONSOLE=tty", "DBG_COMMANDS=TRCMD F " + trace + ";LEVEL 1;GO"},
                          "QUIT\n", dir, true);
  EXPECT_EQ(r.err, "monitor: no terminal for the console\n");
  EXPECT_EQ(r.out, result_line);
  EXPECT_EQ(r.status, 0);
  std::string records = read_file(trace);
  EXPECT_EQ(count_of(records, "\nu u="), 40);
  EXPECT_EQ(count_of(records, "\n1_init3 "), 1);
}

TEST(ScriptedCommands, AnUnknownConsoleIsStdio) {
  scratch_dir dir;
  run_output r = run_with({TESTDRV_PATH}, {"DBG_CONSOLE=serial"}, "GO\n", dir);
  EXPECT_EQ(r.err, "monitor: unknown console serial\n");
  EXPECT_EQ(r.out, prompt + result_line);
}

TEST(TtyConsole, AFilterCopiesItsDataWhileTheOperatorWorksAtTheTerminal) {
  scratch_dir dir;
  // Data that reads like monitor commands and prompts, and every byte value.
  std::string data;
  for (int i = 0; i < 10000; i++) data += static_cast<char>(i * 7 % 256);
  data.replace(100, 16, "\nGO\nQUIT\nDBG>> \n");
  write_file(dir.file("in"), data);
  int in = open(dir.file("in").c_str(), O_RDONLY);
  int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  on_pty host({CONSOLE_HOST_PATH, "filter"}, {"DBG_CONSOLE=tty"}, in, out);
  close(in);
  close(out);
  std::string screen = host.until(prompt);
  host.type("STOP 1 done\n");
  screen += host.until(prompt);
  host.type("LEVEL 1\n");
  screen += host.until(prompt);
  host.type("GO\n");
  screen += host.until("\nSTOPPED AT done" + prompt);
  host.type("STAT\n");
  screen += host.until(prompt);
  host.type("GO\n");
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(screen, prompt + "\nSTOPS AT:\n 1 done" + prompt + prompt +
                        "\nchunk 4096 bytes\nchunk 8192 bytes\nchunk 10000 bytes"
                        "\ndone 10000 bytes in all\nSTOPPED AT done" +
                        prompt + "\nSTOPPED AT: done  skip count =0\nSTOPS AT:\n 1 done" +
                        "\nTRACES AT:\n 1 *\nNOW WATCHING: 1=" + std::string(16, '0') + " 2=" +
                        std::string(16, '0') + " 3=" + std::string(16, '0') +
                        "\nMODES: watch = O, stack check = O, trace = C" +
                        "\nTRACE CONTROLS: gran = 1, skip = 0, level = 1" + prompt);
  EXPECT_EQ(read_file(dir.file("out")), data);
}

TEST(TtyConsole, CtrlCBreaksInAtTheNextCheckpoint) {
  // The standard streams on the terminal: the stdio console at a terminal.
  on_pty host({CONSOLE_HOST_PATH, "pause"}, {"DBG_COMMANDS=GO"});
  EXPECT_EQ(host.until("\nready\n"), prompt + "GO\nready\n");
  host.type("\x03");
  EXPECT_EQ(host.until(prompt), "woke\n\nSTOPPED AT woken" + prompt);
  host.type("GO\n");
  EXPECT_EQ(host.until("\nready\n"), "\nready\n");
  host.type("\x03");
  EXPECT_EQ(host.until(prompt), "woke\n\nSTOPPED AT woken" + prompt);
}

TEST(TtyConsole, AHostWithASigintHandlerOfItsOwnKeepsIt) {
  on_pty host({CONSOLE_HOST_PATH, "pause-own"}, {"DBG_COMMANDS=GO"});
  EXPECT_EQ(host.until("\nready\n"), prompt + "GO\nready\n");
  // The host's handler runs, no break-in: "woken" passes silently.
  host.type("\x03");
  EXPECT_EQ(host.until("\nready\n"), "host\nwoke\n\nready\n");
  host.type("\x03");
  EXPECT_EQ(host.until("\nready\n"), "host\nwoke\n\nready\n");
}

TEST(TtyConsole, ASecondCtrlCBeforeAnyCheckpointEndsTheProgram) {
  on_pty host({CONSOLE_HOST_PATH, "pause-quiet"}, {"DBG_CONSOLE=tty", "DBG_COMMANDS=GO"});
  EXPECT_EQ(host.until("\nready\n"), prompt + "GO\nready\n");
  host.type("\x03");
  EXPECT_EQ(host.until("woke\n"), "woke\n");
  host.type("\x03");
  EXPECT_EQ(host.finish(), 128 + SIGINT);
}

}  // namespace

// ===== The line layer, in process =====

#include "console.h"
#include "monitor.h"

#include "commands.h"
#include "checkpoint.h"
#include "reports.h"

using namespace monitor;

namespace {

// What the command loop writes when the test backend gives `input`.
std::string loop_with(const std::string &input) {
  char *buf = nullptr;
  std::size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  FILE *saved = dbg_stream;
  stdin_ended = false;
  console_use_test(input.data(), input.size(), out);
  dbg_cmds("here");
  std::fclose(out);
  console_use_stdio();
  dbg_stream = saved;
  std::string text(buf, len);
  std::free(buf);
  return text;
}

TEST(ConsoleLines, AHangUpIsGoForThatPromptAlone) {
  // The line cut off by the hang-up is not run, and input has not ended for
  // good: the next prompt reads again.
  EXPECT_EQ(loop_with("FOO\n\nQUI"),
            prompt + "\nSYNTAX ERROR" + prompt +
                "\ninput function in your calling program might have left a newline character" +
                prompt);
  EXPECT_FALSE(stdin_ended);
  EXPECT_EQ(loop_with(std::string("ST\0OP 1 x\n", 10) + std::string(5000, 'x') + "\n"),
            prompt + "\nSYNTAX ERROR" + prompt + "\nSYNTAX ERROR" + prompt);
  EXPECT_STREQ(console_name(), "stdio");
}

}  // namespace
