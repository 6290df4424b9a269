// SPDX-License-Identifier: MIT
// hostfiles_test.cpp -- the monitor's files where they meet the host's: a
// FIFO as the trace or status file, the host's own descriptors as a status
// file, status files that a rename cannot replace, CR-LF status files, and
// LOADs that cannot read.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>

#include "persist_helpers.h"
#include "spawn_helpers.h"
#include "reports.h"

using namespace persist;

namespace {

std::string save_question(const std::string &name) {
  return "\n" + name + " exists! Overwrite ? (y/n) ";
}
std::string trcmd_question(const std::string &name) {
  return "\n" + name + " exists! Overwrite ? Append ? None of these ? (o/a/*) ";
}

// A checkpoint that takes longer than this is taken to hang: the alarm ends
// the whole test process, which counts as the test's failure.
constexpr unsigned hang_bound_s = 20;

std::atomic<int> pipe_signals;
void on_sigpipe(int) { pipe_signals++; }

// ===== FIFOs =====

struct fifo_case {
  const char *what;
  bool reader_at_trcmd;  // a reader is there when TRCMD opens the file
  bool regular_first;    // the trace file is a regular file, replaced by a FIFO after one record
  std::string two, three;  // what the two records after the reader left report
};

// No open or write of the trace file waits for a reader, and a reader that
// went away costs the host no SIGPIPE: the records report, the program goes
// on, and the host's own handler never runs.
TEST(TraceFifo, NoRecordWaitsForAReaderOrRaisesSigpipe) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_sigpipe;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &sa, &old), 0);
  const fifo_case cases[] = {
      // The stream that TRCMD opened takes the first record and fails; the
      // next record opens the file anew and finds no reader.
      {"the reader leaves before the first record", true, false, "\nCannot write ",
       "\nCannot open "},
      {"the reader leaves after the first record", true, false, "\nCannot open ",
       "\nCannot open "},
      {"a regular file replaced by a FIFO", false, true, "\nCannot open ", "\nCannot open "},
  };
  for (const fifo_case &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string name = dir.file("t.dat");
    if (!c.regular_first) {
      ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    }
    int reader = c.reader_at_trcmd ? open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    pipe_signals = 0;
    const bool first_read = std::string(c.what).find("after") != std::string::npos;
    std::string got_first;
    std::string out = run_monitor(
        "TRCMD F " + name + "\n" + (c.regular_first ? "" : "o\n") + "GO\n", [&] {
          alarm(hang_bound_s);
          if (first_read || c.regular_first) {
            dbg("one", 0, "first");
            if (reader >= 0) {
              char buf[64];
              ssize_t n = read(reader, buf, sizeof buf);
              if (n > 0) got_first.assign(buf, static_cast<std::size_t>(n));
            }
          }
          if (reader >= 0) close(reader);
          if (c.regular_first) {
            unlink(name.c_str());
            mkfifo(name.c_str(), 0600);
          }
          dbg("two", 0, "second");
          dbg("three", 0, "third");
          alarm(0);
        });
    std::string want = prompt + (c.regular_first ? "" : trcmd_question(name)) + prompt;
    if (first_read || c.regular_first) want += "\none first";
    want += "\ntwo second" + c.two + name + "\nthree third" + c.three + name;
    EXPECT_EQ(out, want);
    if (first_read) {
      EXPECT_EQ(got_first, "\none first");
    }
    EXPECT_EQ(pipe_signals, 0);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  }
  sigaction(SIGPIPE, &old, nullptr);
}

// A SIGPIPE that the host blocks and has pending already is the host's: the
// monitor neither consumes it nor unblocks it.
TEST(TraceFifo, AHostsPendingSigpipeStaysPending) {
  scratch_dir dir;
  const std::string name = dir.file("t.dat");
  ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  int reader = open(name.c_str(), O_RDONLY | O_NONBLOCK);
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &old), 0);
  pthread_kill(pthread_self(), SIGPIPE);
  std::string out = run_monitor("TRCMD F " + name + "\no\nGO\n", [&] {
    close(reader);
    dbg("two", 0, "second");
  });
  EXPECT_EQ(out, prompt + trcmd_question(name) + prompt + "\ntwo second\nCannot write " + name);
  sigset_t pending, mask;
  sigpending(&pending);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_TRUE(sigismember(&pending, SIGPIPE));
  EXPECT_TRUE(sigismember(&mask, SIGPIPE));
  timespec zero = {0, 0};
  EXPECT_EQ(sigtimedwait(&pipe, nullptr, &zero), SIGPIPE);  // exactly one was there
  EXPECT_LT(sigtimedwait(&pipe, nullptr, &zero), 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The test driver, whose SIGPIPE is the default (end of the program): the
// reader of its trace FIFO leaves before the first record.  The driver is
// started through env, since the test runner ignores SIGPIPE and a child
// inherits that.
TEST(TraceFifo, TheDriverOutlivesItsTraceReader) {
  scratch_dir dir;
  const std::string wrapper = dir.file("driver");
  write_file(wrapper, std::string("#!/usr/bin/env -S --default-signal=PIPE ") + TESTDRV_PATH + "\n");
  chmod(wrapper.c_str(), 0755);
  if (run_program(wrapper, "GO\n", dir.path()).status != 0)
    GTEST_SKIP() << "no env that sets a signal back to its default";
  ASSERT_EQ(mkfifo(dir.file("t.dat").c_str(), 0600), 0);
  // Close-on-exec, or the driver would hold a reader of its own.
  int reader = open(dir.file("t.dat").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  session s(wrapper, dir.path());
  s.until_prompt();
  s.send("LEVEL 1");
  s.until_prompt();
  s.send("TRACE 1 1_init3");
  s.until_prompt();
  s.send("TRCMD F t.dat");
  s.send("o");
  s.until_prompt();
  close(reader);
  s.send("GO");
  EXPECT_EQ(s.finish(), 0);
  EXPECT_NE(s.transcript().find("\nCannot write t.dat"), std::string::npos) << s.transcript();
  EXPECT_NE(s.transcript().find(driver_end), std::string::npos);
}

// LOAD of a FIFO whose writer is connected but silent waits a second at
// most, then answers that the file cannot be opened.
TEST(LoadFifo, ASilentWriterIsNotWaitedForLong) {
  scratch_dir dir;
  const std::string name = dir.file("s.dat");
  ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  int writer = open(name.c_str(), O_RDWR | O_NONBLOCK);  // a writer that never writes
  ASSERT_GE(writer, 0);
  alarm(hang_bound_s);
  std::string out = run_monitor("LEVEL 4\nLOAD " + name + "\nSTAT\nGO\n");
  alarm(0);
  close(writer);
  stat_view st;
  st.level = 4;
  EXPECT_EQ(out, prompt + prompt + "\nCannot open " + name + prompt + st.text() + prompt);
}

// ===== The host's own descriptors =====

struct descriptor_case {
  const char *name;
  int fd;  // the descriptor the name leads to: 1 or 2
};

// SAVE of a name that leads to the host's standard output or error, both
// redirected into regular files: the status lines are written there at the
// current position, between the host's own output, and the files stay.
TEST(SaveDescriptor, WritesThroughTheHostsDescriptorInPlace) {
  const descriptor_case cases[] = {
      {"/dev/stdout", 1},     {"/dev/fd/1", 1}, {"/proc/self/fd/1", 1},
      {"/dev/stderr", 2},     {"/dev/fd/2", 2}, {"/proc/self/fd/2", 2},
  };
  for (const descriptor_case &c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    int status = spawn::run(TESTDRV_PATH, std::string("SAVE ") + c.name + "\ny\nGO\n", dir.path(),
                            dir.file("out"), dir.file("err"));
    EXPECT_EQ(status, 0);
    std::string out = read_file(dir.file("out")), err = read_file(dir.file("err"));
    std::string q = save_question(c.name);
    if (c.fd == 1) {
      EXPECT_EQ(out, prompt + q + default_status() + prompt + driver_end);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, prompt + q + prompt + driver_end);
      EXPECT_EQ(err, default_status());
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"err", "out"}));
  }
}

// ===== Files that a rename cannot replace =====

// Runs the driver as nobody (when the tests run as root), so that the
// folder's permissions apply; 125 when that cannot be done.
int run_as_nobody(const std::string &input, const std::string &cwd, std::string *out) {
  struct passwd *pw = getpwnam("nobody");
  uid_t uid = pw ? pw->pw_uid : 65534;
  gid_t gid = pw ? pw->pw_gid : 65534;
  scratch_dir io;
  chmod(io.path().c_str(), 0777);
  int status = spawn::run(TESTDRV_PATH, input, cwd, io.file("out"), io.file("err"), [&] {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      return false;
    return access(TESTDRV_PATH, X_OK) == 0;
  });
  *out = read_file(io.file("out"));
  return status;
}

// A writable status file in a folder that takes no new file is written in
// place.
TEST(SaveInPlace, AWritableFileInAFolderThatIsNot) {
  scratch_dir dir;
  write_file(dir.file("STAT.DAT"), "old\n");
  chmod(dir.file("STAT.DAT").c_str(), 0666);
  chmod(dir.path().c_str(), 0555);
  std::string out;
  int status = run_as_nobody("SAVE\ny\nGO\n", dir.path(), &out);
  chmod(dir.path().c_str(), 0755);
  if (status == 125) GTEST_SKIP() << "cannot run as an ordinary user";
  EXPECT_EQ(out, prompt + save_question("STAT.DAT") + prompt + driver_end);
  EXPECT_EQ(read_file(dir.file("STAT.DAT")), default_status());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"STAT.DAT"});
}

// A file with a second hard link is written in place: both names show the
// new settings, and the link stays.
TEST(SaveInPlace, AHardLinkedFileKeepsItsLink) {
  scratch_dir dir;
  write_file(dir.file("STAT.DAT"), std::string(5000, 'x'));
  ASSERT_EQ(link(dir.file("STAT.DAT").c_str(), dir.file("other").c_str()), 0);
  run_result r = run_program(TESTDRV_PATH, "SAVE\ny\nGO\n", dir.path());
  EXPECT_EQ(r.out, prompt + save_question("STAT.DAT") + prompt + driver_end);
  EXPECT_EQ(read_file(dir.file("STAT.DAT")), default_status());
  EXPECT_EQ(read_file(dir.file("other")), default_status());
  struct stat a, b;
  ASSERT_EQ(stat(dir.file("STAT.DAT").c_str(), &a), 0);
  ASSERT_EQ(stat(dir.file("other").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"STAT.DAT", "other"}));
}

// A status file that is a bind mount (rename answers EBUSY) is written in
// place, every time.
TEST(SaveInPlace, ABindMountedFile) {
  scratch_dir dir;
  write_file(dir.file("STAT.DAT"), "old\n");
  write_file(dir.file("source"), "source\n");
  const std::string target = dir.file("STAT.DAT"), source = dir.file("source");
  std::string out;
  int status = spawn::run(TESTDRV_PATH, "SAVE\ny\nSSKIP 3\nSAVE\ny\nGO\n", dir.path(),
                          dir.file("out.txt"), dir.file("err.txt"), [&] {
                            return unshare(CLONE_NEWNS) == 0 &&
                                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                   mount(source.c_str(), target.c_str(), nullptr, MS_BIND,
                                         nullptr) == 0;
                          });
  if (status == 125) GTEST_SKIP() << "cannot bind-mount here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(dir.file("out.txt")), prompt + save_question("STAT.DAT") + prompt + prompt +
                                                save_question("STAT.DAT") + prompt + driver_end);
  // The mount went with the child's namespace: what it wrote is in the source.
  status_lines want;
  want.ints[0] = "3";
  EXPECT_EQ(read_file(source), want.text());
  EXPECT_EQ(read_file(target), "old\n");
}

// The temporary file has a fixed name beside the file, and a leftover one
// (a SAVE killed in mid-write) is removed by the next SAVE.  A leftover that
// is a symbolic link is removed without writing where it points; one that
// another SAVE holds is left to it.
TEST(SaveTemporary, ALeftoverIsRemovedAndALinkLeadsNowhere) {
  {
    scratch_dir dir;
    write_file(dir.file(".STAT.DAT.save-tmp"), "half a file");
    run_result r = run_program(TESTDRV_PATH, "SAVE\nGO\n", dir.path());
    EXPECT_EQ(r.out, prompt + prompt + driver_end);
    EXPECT_EQ(read_file(dir.file("STAT.DAT")), default_status());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"STAT.DAT"});
  }
  {
    scratch_dir dir;
    write_file(dir.file("victim"), "victim\n");
    ASSERT_EQ(symlink("victim", dir.file(".s.dat.save-tmp").c_str()), 0);
    run_result r = run_program(TESTDRV_PATH, "SAVE s.dat\nGO\n", dir.path());
    EXPECT_EQ(r.out, prompt + prompt + driver_end);
    EXPECT_EQ(read_file(dir.file("victim")), "victim\n");
    EXPECT_EQ(read_file(dir.file("s.dat")), default_status());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"s.dat", "victim"}));
  }
  {
    scratch_dir dir;
    write_file(dir.file("STAT.DAT"), "old\n");
    write_file(dir.file(".STAT.DAT.save-tmp"), "being written");
    int held = open(dir.file(".STAT.DAT.save-tmp").c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);  // a SAVE in another process, in mid-write
    std::string out = run_monitor("SAVE " + dir.file("STAT.DAT") + "\ny\nGO\n");
    close(held);
    EXPECT_EQ(out, prompt + save_question(dir.file("STAT.DAT")) + "\nCannot open " +
                       dir.file("STAT.DAT") + prompt);
    EXPECT_EQ(read_file(dir.file("STAT.DAT")), "old\n");
    EXPECT_EQ(read_file(dir.file(".STAT.DAT.save-tmp")), "being written");
  }
}

// ===== LOAD =====

// A status file with CR-LF line ends loads as the same file with LF ends.
TEST(LoadLineEnds, CrLfLoadsAsLf) {
  status_lines lines;
  lines.ints = {"2", "3", "4", "5", "1", "1", "2"};
  lines.stops[0] = "ab";
  lines.stops[1] = "c?d";
  lines.traces[0] = "x*";
  lines.traces[9] = "last";
  std::string lf = lines.text(), crlf;
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  scratch_dir dir;
  write_file(dir.file("lf.dat"), lf);
  write_file(dir.file("crlf.dat"), crlf);
  std::string a = run_monitor("LOAD " + dir.file("lf.dat") + "\nSTAT\nSAVE " + dir.file("a") + "\nGO\n");
  std::string b =
      run_monitor("LOAD " + dir.file("crlf.dat") + "\nSTAT\nSAVE " + dir.file("b") + "\nGO\n");
  EXPECT_EQ(b, a);
  EXPECT_EQ(read_file(dir.file("b")), lf);
  EXPECT_EQ(read_file(dir.file("a")), lf);
}

// LOAD of a folder cannot open it; LOAD of a file whose read fails says so
// and changes nothing.
TEST(LoadFailures, AFolderAndAReadErrorAreReportedAndChangeNothing) {
  scratch_dir dir;
  stat_view st;
  st.level = 4;
  st.stops[0] = "keep";
  const std::string set = "LEVEL 4\nSTOP 1 keep\n";
  const std::string listing = prompt + prompt + "\nSTOPS AT:\n 1 keep" + prompt;
  std::string out = run_monitor(set + "LOAD " + dir.path() + "\nSTAT\nGO\n");
  EXPECT_EQ(out, listing + "\nCannot open " + dir.path() + prompt + st.text() + prompt);
  // /proc/self/mem read at offset 0 (an address that is never mapped) fails
  // with EIO.
  out = run_monitor(set + "LOAD /proc/self/mem\nSTAT\nGO\n");
  EXPECT_EQ(out, listing + "\nCannot read /proc/self/mem" + prompt + st.text() + prompt);
}

}  // namespace
