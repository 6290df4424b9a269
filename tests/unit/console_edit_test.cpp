// SPDX-License-Identifier: MIT
// console_edit_test.cpp -- line editing at a terminal: the editing keys,
// history, Tab completion, Ctrl-D, and monitor-console's editor.
#include <gtest/gtest.h>

#include "console_helpers.h"
#include "lineedit.h"

using namespace console_tests;
using monitor::line_editing_built;

namespace {

TEST(LineEditing, LinesCorrectedWithTheEditingKeys) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  struct keys_case {
    const char *name;
    std::string keys;  // every one makes the line STAT
  };
  const std::string left = "\x1b[D", right = "\x1b[C";
  const keys_case cases[] = {
      {"cursor left, insert", "SAT" + left + left + "T"},
      {"Ctrl-A and Ctrl-E", "TAT\x01S\x05"},
      {"Home and End", "TAT\x1b[HS\x1b[F"},
      {"Home and End, other codes", "TAT\x1b[1~S\x1b[4~"},
      {"Delete", "SXTAT\x01" + right + "\x1b[3~"},
      {"Backspace", "SXTAT\x01" + right + right + "\x7f"},
      {"Ctrl-U", "LEVEL 5\x15STAT"},
      {"Ctrl-W", "STAT LEVEL\x17"},
      {"Ctrl-K", "STATXYZ" + left + left + left + "\x0b"},
      {"Ctrl-C clears the line", "GO\x03STAT"},
  };
  scratch_dir dir;
  editing_host host({TESTDRV_PATH}, dir);
  for (const keys_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = host.line(c.keys + "\r");
    EXPECT_NE(answer.find(init_status), std::string::npos) << answer;
    EXPECT_EQ(answer.find("SYNTAX ERROR"), std::string::npos) << answer;
  }
}

TEST(LineEditing, HistoryRecallSearchAndCompletion) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  scratch_dir dir;
  write_file(dir.file("stamp.dat"), "old\n");
  editing_host host({CONSOLE_HOST_PATH, "wait", dir.file("stop")}, dir);
  EXPECT_NE(host.line("TRACE 2 abc\r").find("\nTRACES AT:\n 1 *\n 2 abc"), std::string::npos);
  host.line("TRACE 2 x\r");
  host.line("STAT\r");
  // Up twice: the TRACE 2 x line again.
  std::string answer = host.line("\x1b[A\x1b[A\r");
  EXPECT_NE(answer.find("\nTRACES AT:\n 1 *\n 2 x\nDBG>> "), std::string::npos) << answer;
  // Ctrl-R finds the line with "abc".
  answer = host.line("\x12" "abc\r");
  EXPECT_NE(answer.find("\nTRACES AT:\n 1 *\n 2 abc\nDBG>> "), std::string::npos) << answer;
  // Tab: a command word, a label after STOP n, a file name after SAVE.
  EXPECT_NE(host.line("THR\t\r").find("\nTHREADS:\n* "), std::string::npos);
  EXPECT_NE(host.line("stop 1 ti\t\r").find("\nSTOPS AT:\n 1 tick\nDBG>> "), std::string::npos);
  host.type("SAVE " + dir.file("sta") + "\t\r");
  EXPECT_NE(plain(host.until("(y/n) ")).find(dir.file("stamp.dat") + " exists! Overwrite ? (y/n) "),
            std::string::npos);
  host.ready(dir.file("stamp.dat") + " exists! Overwrite ? (y/n) ");
  host.line("y\r");
  EXPECT_EQ(read_file(dir.file("stamp.dat")).substr(0, 14), "0\n0\n0\n1\n0\n0\n0\n");
  // A second Tab lists the choices.
  host.type("ST\t\t");
  EXPECT_NE(plain(host.until("STKMD")).find("\nSTAT  STOP  STACK  STKMD"), std::string::npos);
  host.until("DBG>> ST");  // the line again, under the list
  host.type("\x15" "STOP 2 t\t\t");
  EXPECT_NE(plain(host.until("tock")).find("\ntick  tock"), std::string::npos);
  host.until("DBG>> STOP 2 t");
  EXPECT_NE(host.line("\x15" "STAT\r").find(init_status.substr(0, 12)), std::string::npos);
}

// The test driver's labels come from its call-site table, also those of
// checkpoints that have not run yet.
TEST(LineEditing, TabCompletesTheTestDriversLabels) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  scratch_dir dir;
  editing_host host({TESTDRV_PATH}, dir);
  EXPECT_NE(host.line("STOP 1 2_d\t\r").find("\nSTOPS AT:\n 1 2_dist\nDBG>> "), std::string::npos);
  EXPECT_NE(host.line("TRACE 2 1_init\t3\r").find("\nTRACES AT:\n 1 *\n 2 1_init3\nDBG>> "),
            std::string::npos);
  host.type("SITES 1\t\t\t");  // completed to 1_init, then the list on the second Tab there
  EXPECT_NE(plain(host.until("1_init3")).find("\n1_init1  1_init2  1_init3"), std::string::npos);
}

TEST(LineEditing, CtrlDIsGoForOnePrompt) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  scratch_dir dir;
  editing_host host({TESTDRV_PATH}, dir);
  host.line("STOP 1 u\r");
  // The next stop prompts again, as does the one after.
  EXPECT_NE(host.line("\x04").find("\nSTOPPED AT u\nDBG>> "), std::string::npos);
  EXPECT_NE(host.line("\x04").find("\nSTOPPED AT u\nDBG>> "), std::string::npos);
  host.type("QUIT\r");
  EXPECT_NE(plain(host.until("s to t: 18")).find("Distance from s to t: 18"), std::string::npos);
  EXPECT_EQ(host.finish(), 0);
}

TEST(LineEditing, HistoryKeptAcrossRuns) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  scratch_dir dir;
  {
    editing_host host({TESTDRV_PATH}, dir);
    host.line("LEVEL 2\r");
    host.line("STAT\r");
    host.line("STAT\r");
    host.type("GO\r");
    host.until("s to t: 18");
    EXPECT_EQ(host.finish(), 0);
  }
  struct stat st;
  ASSERT_EQ(stat(dir.file("monitor/history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  editing_host host({TESTDRV_PATH}, dir);
  // GO, STAT (twice in a row, kept once), LEVEL 2: Up three times.
  host.line("\x1b[A\x1b[A\x1b[A\r");
  EXPECT_NE(host.line("STAT\r").find("level = 2\nDBG>> "), std::string::npos);
}

TEST(LineEditing, AHistoryThatCannotBeKeptNeverStopsThePrompt) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  struct place {
    const char *name;
    std::string state;                       // XDG_STATE_HOME, in dir when relative
    void (*prepare)(const std::string &dir);  // makes the history path unusable
  };
  const place places[] = {
      {"no folder can be made", "/dev/null/state", nullptr},
      {"the history is a FIFO", "fifo",
       [](const std::string &d) {
         mkdir((d + "/fifo").c_str(), 0700);
         mkdir((d + "/fifo/monitor").c_str(), 0700);
         mkfifo((d + "/fifo/monitor/history").c_str(), 0600);
       }},
      {"the history is a folder", "folder",
       [](const std::string &d) {
         mkdir((d + "/folder").c_str(), 0700);
         mkdir((d + "/folder/monitor").c_str(), 0700);
         mkdir((d + "/folder/monitor/history").c_str(), 0700);
       }},
      // Another file's name: its contents and mode stay as they are.
      {"the history is a symbolic link", "link",
       [](const std::string &d) {
         mkdir((d + "/link").c_str(), 0700);
         mkdir((d + "/link/monitor").c_str(), 0700);
         if (symlink((d + "/other").c_str(), (d + "/link/monitor/history").c_str()) != 0)
           ADD_FAILURE() << "symlink";
       }},
      {"the history has a second hard link", "hard",
       [](const std::string &d) {
         mkdir((d + "/hard").c_str(), 0700);
         mkdir((d + "/hard/monitor").c_str(), 0700);
         if (link((d + "/other").c_str(), (d + "/hard/monitor/history").c_str()) != 0)
           ADD_FAILURE() << "link";
       }},
  };
  const std::string other_text = "_HiStOrY_V2_\nnot the monitor's\n";
  for (const place &p : places) {
    SCOPED_TRACE(p.name);
    scratch_dir dir;
    write_file(dir.file("other"), other_text);
    chmod(dir.file("other").c_str(), 0644);
    if (p.prepare) p.prepare(dir.path());
    std::string state = p.state[0] == '/' ? p.state : dir.file(p.state);
    {
      editing_host host({TESTDRV_PATH}, dir, state);
      EXPECT_NE(host.line("LEVEL 3\r").find(prompt), std::string::npos);
      // Up still recalls the line of this run, not one of the other file.
      EXPECT_NE(host.line("\x1b[A\x01\x0bSTAT\r").find("level = 3\nDBG>> "), std::string::npos);
      std::string answer = host.line("\x1b[A\x1b[A\x1b[A\r");
      EXPECT_EQ(answer.find("SYNTAX ERROR"), std::string::npos) << answer;
    }
    struct stat st;
    ASSERT_EQ(stat(dir.file("other").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(dir.file("other")), other_text);
  }
}

TEST(LineEditing, HistoryKeepsTheLast1000Lines) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  scratch_dir dir;
  mkdir(dir.file("monitor").c_str(), 0700);
  std::string old = "_HiStOrY_V2_\n";
  for (int i = 1; i <= 1200; i++) old += "L" + std::to_string(i) + "\n";
  write_file(dir.file("monitor/history"), old);
  editing_host host({TESTDRV_PATH}, dir);
  host.line("STAT\r");
  std::string saved = read_file(dir.file("monitor/history"));
  std::string expected = "_HiStOrY_V2_\n";
  for (int i = 202; i <= 1200; i++) expected += "L" + std::to_string(i) + "\n";
  EXPECT_EQ(saved, expected + "STAT\n");
}

}  // namespace

namespace {

TEST(LineEditing, MonitorConsoleClientEditsLines) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  scratch_dir dir;
  waiting_host host(dir);
  long end = now_ms() + 30000;
  while (!file_exists(host.sock) && now_ms() < end) pause_ms(5);
  on_pty client({MONITOR_CONSOLE_PATH, host.sock},
                {"TERM=xterm", "XDG_STATE_HOME=" + dir.path()}, -1, -1, true);
  EXPECT_EQ(plain(client.until(prompt)), "\nSTOPPED AT tick" + prompt);
  client.type("THR\t\r");  // completed, then sent
  EXPECT_NE(plain(client.until(prompt)).find("\nTHREADS:\n* "), std::string::npos);
  client.type("LEVEL 4\r");
  client.until(prompt);
  client.type("\x1b[A\x1b[A\r");  // THREADS again
  EXPECT_NE(plain(client.until(prompt)).find("\nTHREADS:\n* "), std::string::npos);
  client.type("SAT\x1b[D\x1b[DT\r");
  EXPECT_NE(plain(client.until(prompt)).find("level = 4\nDBG>> "), std::string::npos);
  // Ctrl-D on an empty line hangs up: GO, and the client ends.
  client.type("\x04");
  EXPECT_EQ(client.finish(), 0);
  peer op(host.sock);  // the host ran on: the next operator breaks in
  std::string text = op.until(prompt);
  EXPECT_EQ(text.substr(text.size() - 16 - prompt.size()), "\nSTOPPED AT tick" + prompt);
  op.hang_up();
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
