// SPDX-License-Identifier: MIT
// statfile_test.cpp -- the status file: the 33 lines SAVE writes, what LOAD
// takes back from good and malformed files, the overwrite question, and that
// no failed SAVE ever damages the file it was to replace.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <optional>

#include "harness.h"
#include "persist_helpers.h"
#include "fileio.h"
#include "settings.h"

using namespace persist;

namespace {

std::string save_question(const std::string &name) {
  return "\n" + name + " exists! Overwrite ? (y/n) ";
}

// The table of saved fields, which SAVE and LOAD walk: every line of the
// file once, in order (7 numbers, 3 addresses, 3 values, 10 + 10 patterns),
// each field's values where saved_settings keeps them.
TEST(StatusFile, FieldTableHoldsEveryLineOnceInOrder) {
  saved_settings s{};
  const void *const where[] = {&s.dbg_stp_skip, &s.dbg_trc_skip, &s.dbg_level, &s.dbg_gran,
                               &s.dbg_count,    &s.dbg_mon_mode, &s.dbg_stk_mode, &s.pt[0],
                               &s.old[0],       s.dbg_stop[0],   s.dbg_trc[0]};
  const void *const last[] = {&s.dbg_stp_skip, &s.dbg_trc_skip, &s.dbg_level, &s.dbg_gran,
                              &s.dbg_count,    &s.dbg_mon_mode, &s.dbg_stk_mode, &s.pt[2],
                              &s.old[2],       s.dbg_stop[9],   s.dbg_trc[9]};
  ASSERT_EQ(saved_field_count, 11);
  int line = 1;
  for (int i = 0; i < saved_field_count; i++) {
    const saved_field &f = saved_fields[i];
    EXPECT_EQ(f.line, line) << f.name;
    EXPECT_EQ(field_value(s, f, 0), where[i]) << f.name;
    EXPECT_EQ(field_value(s, f, f.count - 1), last[i]) << f.name;
    line += f.count;
  }
  EXPECT_EQ(line - 1, 33);
}

// SAVE right after dbg_init writes the defaults, under the name as typed or
// STAT.DAT, and LOAD of that file undoes a change; only a reply that begins
// with a lower-case y replaces a file: the files save_defaults_*.t and
// reply_*.t of tests/transcripts/statfile.

// A new name is saved without a question; every later SAVE over it asks again
// and succeeds, and leaves nothing else in the folder.
TEST(StatusFile, RepeatedSavesEachAsk) {
  scratch_dir dir;
  run_result r =
      run_program(TESTDRV_PATH,
                  "SAVE s.dat\nLEVEL -3\nSAVE s.dat\ny\nLEVEL -4\nSAVE s.dat\ny\nGO\n", dir.path());
  EXPECT_EQ(r.out, prompts(3) + save_question("s.dat") + prompts(2) + save_question("s.dat") +
                       prompt + driver_end);
  status_lines expected;
  expected.ints[2] = "-4";
  EXPECT_EQ(read_file(dir.file("s.dat")), expected.text());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.dat"});
}

// A SAVE that cannot open its file writes nothing (a missing folder, a
// folder's name): the files cannot_open_*.t of tests/transcripts/statfile.

// Everything that SAVE wrote comes back with LOAD after it was changed: the
// thirteen values (the remembered watch values as saved, not as memory holds
// them now) and the twenty patterns; the trace mode and the last dump and CRC
// blocks keep what was set after SAVE.
TEST(StatusFile, LoadBringsBackWhatSaveWrote) {
  static std::int32_t watched[3];
  watched[0] = 0x11223344;
  watched[1] = -5;
  watched[2] = 7;
  static unsigned char block[4] = {'w', 'x', 'y', 'z'};
  scratch_dir dir;
  const std::string s1 = dir.file("s1.dat"), s2 = dir.file("s2.dat");
  const std::string w[3] = {addr(&watched[0]), addr(&watched[1]), addr(&watched[2])};
  const std::string b = addr(block);
  const std::string script =
      // At dbg_init: every saved field set away from its default.
      "WATCH 1 " + w[0] + "\nWATCH 2 " + w[1] + "\nWATCH 3 " + w[2] +
      "\nSTOP 1 abc\nSTOP 10 x*\nTRACE 1 y?\nTRACE 10 zz\nSSKIP 3\nTSKIP -2\nLEVEL -5\nGRAN 4"
      "\nWATMD T\nSTKMD S\nTRCMD A " +
      dir.file("t1.dat") + "\nSAVE " + s1 + "\nGO\n" +
      // At the stop: everything changed again, LOAD, then a look.
      "WATCH 1 0\nSTOP 1 q\nTRACE 1 r\nSSKIP 0\nTSKIP 0\nLEVEL 0\nGRAN 1\nWATMD O\nSTKMD O"
      "\nTRCMD F " +
      dir.file("t2.dat") + "\nDUMP 4 " + b + "\nCRCK 4 " + b + "\nLOAD " + s1 +
      "\nSTAT\nDUMP\nCRCK\nSAVE " + s2 + "\nGO\n";
  std::string out = run_monitor(script, [] {
    watched[0] = 0x55667788;  // the host changes watched memory, then stops
    watched[2] = 8;
    for (int i = 0; i < 4; i++) dbg("x1", 99, nullptr);  // SSKIP 3: the fourth stops
  });

  const std::string stack_note = "\n STACK CHECK NOT INSTALLED !";
  const std::string z = addr(nullptr);
  std::string dump = "\n" + b + "-77 78 79 7a wxyz";
  std::string crc_head = "\nStart Address: " + b + ", Length: 4, CRC: ";
  std::size_t at = out.find(crc_head);
  ASSERT_NE(at, std::string::npos);
  std::string crc = crc_head + out.substr(at + crc_head.size(), 4);
  stat_view st;
  st.label = "x1";
  st.stop_skip = 3;
  st.stops[0] = "abc";
  st.stops[9] = "x*";
  st.traces[0] = "y?";
  st.traces[9] = "zz";
  for (int i = 0; i < 3; i++) st.watch[i] = w[i];
  st.watch_mode = 'T';
  st.stack_mode = 'S';
  st.trace_mode = 'F';  // as set after SAVE
  st.gran = 4;
  st.trace_skip = -2;
  st.level = -5;
  std::string expected = prompt + "\nNOW WATCHING: 1=" + w[0] + " 2=" + z + " 3=" + z + prompt +
                         "\nNOW WATCHING: 1=" + w[0] + " 2=" + w[1] + " 3=" + z + prompt +
                         "\nNOW WATCHING: 1=" + w[0] + " 2=" + w[1] + " 3=" + w[2] + prompt +
                         "\nSTOPS AT:\n 1 abc" + prompt + "\nSTOPS AT:\n 1 abc\n 10 x*" + prompt +
                         "\nTRACES AT:\n 1 y?" + prompt + "\nTRACES AT:\n 1 y?\n 10 zz" +
                         prompts(5) + prompt + stack_note + prompts(3) + "\nSTOPPED AT x1" +
                         prompt + "\nNOW WATCHING: 1=" + z + " 2=" + w[1] + " 3=" + w[2] + prompt +
                         "\nSTOPS AT:\n 1 q\n 10 x*" + prompt + "\nTRACES AT:\n 1 r\n 10 zz" +
                         prompts(5) + prompt + stack_note + prompt + prompt + dump + prompt + crc +
                         prompt + prompt + st.text() + prompt + dump + prompt + crc + prompts(2);
  EXPECT_EQ(out, expected);

  status_lines saved;
  saved.ints = {"3", "-2", "-5", "4", "0", "2", "1"};
  saved.addrs = {w[0], w[1], w[2]};
  saved.olds = {"287454020", "-5", "7"};
  saved.stops[0] = "abc";
  saved.stops[9] = "x*";
  saved.traces[0] = "y?";
  saved.traces[9] = "zz";
  EXPECT_EQ(read_file(s1), saved.text());
  EXPECT_EQ(read_file(s2), saved.text());
  EXPECT_EQ(fds_open_on(s1), 0);
  EXPECT_EQ(fds_open_on(s2), 0);
}

struct load_case {
  const char *what;
  std::optional<std::string> file;  // the file LOAD reads; none: no such file
  std::string name;                 // the name LOAD is given
  std::string pre;                  // commands before LOAD
  std::string pre_out;              // what they write, prompts included
  std::string load_out;             // what LOAD writes
  std::string saved;                // what a SAVE right after LOAD writes
};

// LOAD of files that SAVE would never write, each followed by a SAVE that
// shows every field; the driver then runs to its end.
TEST(StatusFile, LoadOfMalformedFiles) {
  const std::string z = addr(nullptr);
  std::vector<load_case> cases;
  {
    status_lines f;
    f.ints = {"-3", "-2", "-5", "-4", "-1", "7", "-1"};
    f.olds = {"-1", "2147483647", "-2147483648"};
    f.stops[0] = "a*";
    f.stops[9] = "z";
    f.traces[1] = "q?";
    cases.push_back({"negative counts, modes outside 0 to 5, extreme values", f.text(), "in.dat",
                     "", "", "", f.text()});
  }
  {
    status_lines f;
    f.ints[2] = "-1";
    f.stops[0] = "s1";
    cases.push_back({"lines after the 33rd are ignored", f.text() + "5\n6\nmore\n", "in.dat", "",
                     "", "", f.text()});
  }
  {
    status_lines f, g;
    f.stops[0] = std::string(50, 'p');
    f.stops[1] = "next";
    f.traces[0] = "*" + std::string(60, 't');
    g.stops[0] = std::string(39, 'p');
    g.stops[1] = "next";
    g.traces[0] = "*" + std::string(38, 't');
    cases.push_back({"long pattern lines keep their first 39 characters", f.text(), "in.dat", "",
                     "", "", g.text()});
  }
  {
    status_lines g;
    g.ints = {"1", "2", "-3", "2", "0", "0", "0"};
    g.stops[0] = "keep";
    cases.push_back({"a file that ends after line 3", std::string("1\n2\n-3\n"), "in.dat",
                     "GRAN 2\nSTOP 1 keep\n", prompt + prompt + "\nSTOPS AT:\n 1 keep", "",
                     g.text()});
  }
  {
    status_lines f, g;
    std::string text = f.text().substr(0, f.text().find("\n\n") + 1);  // lines 1 to 13
    text += "s1\ns2";                                                  // no newline at the end
    g.stops[0] = "s1";
    g.stops[1] = "s2";
    g.stops[2] = "keep3";
    g.traces[1] = "keep";
    cases.push_back({"a file that ends inside the stop patterns", text, "in.dat",
                     "STOP 3 keep3\nTRACE 2 keep\n",
                     prompt + "\nSTOPS AT:\n 3 keep3" + prompt + "\nTRACES AT:\n 1 *\n 2 keep", "",
                     g.text()});
  }
  {
    // Level 1 and the pattern 1_init3 make one trace point during the run,
    // which divides by the granularity (the counter does not reach 0 there).
    // The pattern u set before LOAD must no longer match.
    status_lines f, g;
    f.ints = {"0", "0", "1", "0", "0", "0", "0"};
    f.traces[0] = "1_init3";
    g = f;
    g.ints[3] = "3";
    cases.push_back({"granularity 0 keeps the one set before", f.text(), "in.dat",
                     "GRAN 3\nTRACE 1 u\n", prompt + prompt + "\nTRACES AT:\n 1 u", "", g.text()});
  }
  {
    status_lines f, g;
    f.addrs = {"0000", "0x10", "00ff"};
    g.addrs = {z, addr(reinterpret_cast<void *>(0x10)), addr(reinterpret_cast<void *>(0xff))};
    cases.push_back(
        {"addresses in four digits and with 0x", f.text(), "in.dat", "", "", "", g.text()});
  }
  {
    status_lines f, g;
    f.ints[0] = "40000";
    f.ints[2] = "-40000";
    g.ints[0] = "5";
    cases.push_back({"a number too large for its field keeps the field", f.text(), "in.dat",
                     "SSKIP 5\n", prompt, "", g.text()});
  }
  {
    status_lines g;
    g.ints[2] = "-2";
    cases.push_back(
        {"no such file", {}, "in.dat", "LEVEL -2\n", prompt, "\nCannot open in.dat", g.text()});
  }
  cases.push_back({"an empty file", std::string(), "in.dat", "", "", "", default_status()});
  cases.push_back({"a file that never ends a line", {}, "/dev/zero", "", "", "", default_status()});

  for (const load_case &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    if (c.file) write_file(dir.file(c.name), *c.file);
    run_result r = run_program(TESTDRV_PATH, c.pre + "LOAD " + c.name + "\nSAVE out.dat\nGO\n",
                               dir.path(), 10);
    EXPECT_EQ(r.out, c.pre_out + prompt + c.load_out + prompts(2) + driver_end);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("out.dat")), c.saved);
  }
}

// The n-th write, flush, close or rename of a SAVE fails, for each n in
// turn, once and from then on: the old file stays byte for byte as it was,
// nothing else is left in its folder, and the failure is reported.  With no
// failure the new file replaces it and keeps its permission bits (and, for
// a SAVE by root, its owner).
TEST(StatusFile, FailedSaveKeepsTheOldFile) {
  status_lines old_lines;
  old_lines.ints[2] = "7";
  old_lines.stops[0] = "old";
  const std::string old = old_lines.text();
  long total = 0;
  {
    scratch_dir dir;
    io_fail_at(0, false);
    run_monitor("SAVE " + dir.file("STAT.DAT") + "\nGO\n", [&] { total = io_op_count(); });
  }
  ASSERT_GE(total, 36);  // 33 lines, a flush, a close and a rename at least
  for (bool persistent : {false, true}) {
    for (long n = 1; n <= total + 1; n++) {
      SCOPED_TRACE((persistent ? "from operation " : "operation ") + std::to_string(n));
      scratch_dir dir;
      const std::string path = dir.file("STAT.DAT");
      write_file(path, old);
      chmod(path.c_str(), 0640);
      if (geteuid() == 0 && chown(path.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
      io_fail_at(n, persistent);
      std::string out = run_monitor("SAVE " + path + "\ny\nGO\n");
      bool fails = n <= total;
      EXPECT_EQ(out,
                prompt + save_question(path) + (fails ? "\nCannot write " + path : "") + prompt);
      EXPECT_EQ(read_file(path), fails ? old : default_status());
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"STAT.DAT"});
      EXPECT_EQ(fds_open_on(path), 0);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
      }
    }
  }
}

struct link_case {
  const char *what;
  const char *target;                 // the link's contents, as written in the link
  const char *target_path;            // where the target lies in the folder
  std::optional<std::string> before;  // the target's contents; none: no target yet
};

// SAVE of a name that is a symbolic link replaces the file the link points
// to; the link stays as it was.
TEST(StatusFile, SaveThroughASymbolicLinkKeepsTheLink) {
  const link_case cases[] = {
      {"beside it", "t.dat", "t.dat", "old\n"},
      {"in another folder", "../other/t.dat", "other/t.dat", "old\n"},
      {"to a file not there yet", "t.dat", "t.dat", {}},
  };
  for (const link_case &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    std::filesystem::create_directory(dir.file("here"));
    std::filesystem::create_directory(dir.file("other"));
    std::string target = dir.file(std::string(c.target_path).find('/') == std::string::npos
                                      ? std::string("here/") + c.target_path
                                      : c.target_path);
    if (c.before) {
      write_file(target, *c.before);
      chmod(target.c_str(), 0604);
    }
    std::filesystem::create_symlink(c.target, dir.file("here/l.dat"));
    run_result r = run_program(TESTDRV_PATH, c.before ? "SAVE l.dat\ny\nGO\n" : "SAVE l.dat\nGO\n",
                               dir.file("here"));
    EXPECT_EQ(r.out, prompt + (c.before ? save_question("l.dat") : "") + prompt + driver_end);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("here/l.dat")));
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("here/l.dat")).string(), c.target);
    EXPECT_EQ(read_file(target), default_status());
    if (c.before) {
      struct stat st;
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0604u);
    }
    std::vector<std::string> here = {"l.dat"};
    if (std::string(c.target_path).find('/') == std::string::npos) here.push_back(c.target_path);
    std::sort(here.begin(), here.end());
    EXPECT_EQ(names_in(dir.file("here")), here);
    EXPECT_EQ(names_in(dir.file("other")), std::string(c.target_path).find('/') == std::string::npos
                                               ? std::vector<std::string>{}
                                               : std::vector<std::string>{"t.dat"});
  }
}

// SAVE to a device is written in place: the device stays the device.  A
// device node of our own is tried first, so that a SAVE that did replace
// devices would do so where it harms nothing, and /dev/null only after it.
TEST(StatusFile, SaveToADeviceWritesInPlace) {
  struct stat dev;
  if (stat("/dev/null", &dev) != 0 || !S_ISCHR(dev.st_mode)) GTEST_SKIP() << "no /dev/null";
  scratch_dir dir;
  bool own_node = mknod(dir.file("null").c_str(), S_IFCHR | 0666, dev.st_rdev) == 0;
  if (own_node) {
    struct stat before, after;
    ASSERT_EQ(lstat(dir.file("null").c_str(), &before), 0);
    run_result r = run_program(TESTDRV_PATH, "SAVE null\ny\nGO\n", dir.path());
    EXPECT_EQ(r.out, prompt + save_question("null") + prompt + driver_end);
    ASSERT_EQ(lstat(dir.file("null").c_str(), &after), 0);
    ASSERT_TRUE(S_ISCHR(after.st_mode));
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_rdev, dev.st_rdev);
    ASSERT_EQ(names_in(dir.path()), std::vector<std::string>{"null"});
  }
  if (access("/dev/null", W_OK) != 0) GTEST_SKIP() << "/dev/null is not writable";
  std::vector<std::string> in_dev = names_in("/dev");
  run_result r = run_program(TESTDRV_PATH, "SAVE /dev/null\ny\nGO\n", dir.path());
  EXPECT_EQ(r.out, prompt + save_question("/dev/null") + prompt + driver_end);
  struct stat after;
  ASSERT_EQ(lstat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_ino, dev.st_ino);
  EXPECT_EQ(names_in("/dev"), in_dev);
}

// Runs the driver in folder cwd as an ordinary user (nobody), so that file
// permissions apply even when the tests run as root.
run_result run_unprivileged(const std::string &input, const std::string &cwd) {
  if (geteuid() != 0) return run_program(TESTDRV_PATH, input, cwd);
  struct passwd *pw = getpwnam("nobody");
  uid_t uid = pw ? pw->pw_uid : 65534;
  gid_t gid = pw ? pw->pw_gid : 65534;
  char in_name[] = "/tmp/monitor-in-XXXXXX", out_name[] = "/tmp/monitor-out-XXXXXX";
  int in = mkstemp(in_name), out = mkstemp(out_name);
  unlink(in_name);
  unlink(out_name);
  if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {"", -1};
  lseek(in, 0, SEEK_SET);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    if (access(TESTDRV_PATH, X_OK) != 0 || chdir(cwd.c_str()) != 0) _exit(125);
    execl(TESTDRV_PATH, TESTDRV_PATH, static_cast<char *>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  run_result r{slurp(out), WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)};
  close(in);
  close(out);
  return r;
}

// A file that the operator may not write is not replaced, although its
// folder would allow a new file beside it; a folder that may not be written
// gets no new file.
TEST(StatusFile, SaveRespectsPermissions) {
  scratch_dir dir;
  chmod(dir.path().c_str(), 0777);
  write_file(dir.file("s.dat"), "old\n");
  chmod(dir.file("s.dat").c_str(), 0444);
  run_result r = run_unprivileged("SAVE s.dat\ny\nGO\n", dir.path());
  if (r.status == 125) GTEST_SKIP() << "cannot run as an ordinary user";
  EXPECT_EQ(r.out, prompt + save_question("s.dat") + "\nCannot open s.dat" + prompt + driver_end);
  EXPECT_EQ(read_file(dir.file("s.dat")), "old\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.dat"});

  chmod(dir.path().c_str(), 0555);
  r = run_unprivileged("SAVE new.dat\nGO\n", dir.path());
  EXPECT_EQ(r.out, prompt + "\nCannot open new.dat" + prompt + driver_end);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.dat"});
}

}  // namespace
