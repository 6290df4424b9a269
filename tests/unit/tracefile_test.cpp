// SPDX-License-Identifier: MIT
// tracefile_test.cpp -- the trace file: TRCMD's opening policy, the records
// that reach the file, and what happens when the file goes away or cannot be
// written (a full disk: a small tmpfs of the test's own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>


#include "harness.h"
#include "persist_helpers.h"
#include "spawn_helpers.h"
#include "fileio.h"
#include "tracefile.h"

using namespace persist;

namespace {

std::string trcmd_question(const std::string &name) {
  return "\n" + name + " exists! Overwrite ? Append ? None of these ? (o/a/*) ";
}

// TRCMD's trace mode, question and file for each way of calling it, and the
// file after whole runs of the driver (exactly the records that the console
// got): the files trcmd_*.t and run_*.t of tests/transcripts/tracefile.

// Input that ends at the question refuses, like an empty line.
TEST(TraceFile, EndOfInputAtTheQuestionRefuses) {
  scratch_dir dir;
  write_file(dir.file("t.dat"), "old\n");
  run_result r = run_program(TESTDRV_PATH, "LEVEL 1\nTRACE 1 1_init3\nTRCMD F t.dat\n", dir.path());
  std::string a = between(r.out, "\n1_init3 &u = ", "\n");
  EXPECT_EQ(r.out, prompts(2) + "\nTRACES AT:\n 1 1_init3" + prompt + trcmd_question("t.dat") +
                       "\nOperation denied!" + prompt + "\n1_init3 &u = " + a + "\n" + driver_end);
  EXPECT_EQ(read_file(dir.file("t.dat")), "old\n");
}

// The operator removes the trace file, or its folder, while the driver is
// stopped after its first record.  A removed file is created anew by the
// next record; a removed folder makes every later record "Cannot open", and
// its checkpoint then does not stop although it is a stop point.
TEST(TraceFile, FileOrFolderRemovedBetweenRecords) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder removed" : "file removed");
    scratch_dir dir;
    std::filesystem::create_directory(dir.file("sub"));
    session s(TESTDRV_PATH, dir.path());
    EXPECT_EQ(s.until_prompt(), prompt);
    for (const char *line : {"TRCMD F sub/t.dat", "LEVEL 1", "TRACE 1 u"}) {
      s.send(line);
      s.until_prompt();
    }
    s.send("STOP 1 u");
    EXPECT_EQ(s.until_prompt(), "\nSTOPS AT:\n 1 u" + prompt);
    s.send("GO");
    EXPECT_EQ(s.until_prompt(), "\nu u=0\n\nSTOPPED AT u" + prompt);
    EXPECT_EQ(read_file(dir.file("sub/t.dat")), "\nu u=0\n");
    std::string rest;  // the 39 later records: u=1 to 9, then three rounds of 0 to 9
    std::string records;
    for (int i = 1; i < 40; i++) {
      std::string record = "\nu u=" + std::to_string(i % 10) + "\n";
      records += record;
      rest += record + (folder ? "\nCannot open sub/t.dat" : "");
    }
    if (folder) {
      std::filesystem::remove_all(dir.file("sub"));
    } else {
      std::filesystem::remove(dir.file("sub/t.dat"));
      s.send("SSKIP 100");  // no more stops
      EXPECT_EQ(s.until_prompt(), prompt);
    }
    s.send("GO");
    EXPECT_EQ(s.finish(), 0);
    std::string out = s.transcript();
    std::size_t at = out.rfind("STOPPED AT u" + prompt);
    ASSERT_NE(at, std::string::npos);
    std::string tail = out.substr(at + std::string("STOPPED AT u").size() + prompt.size());
    if (!folder) tail = tail.substr(prompt.size());  // SSKIP's prompt
    EXPECT_EQ(tail, rest + driver_end);
    if (folder) {
      EXPECT_FALSE(file_exists(dir.file("sub")));
    } else {
      EXPECT_EQ(read_file(dir.file("sub/t.dat")), records);
    }
  }
}

// Every record is in the file, and the file closed, when the checkpoint that
// wrote it returns; TRCMD leaves its stream open until the first record.  A
// file removed between records is created anew by the next one, short or long.
TEST(TraceFile, EachRecordIsWrittenAndClosedByItsCheckpoint) {
  scratch_dir dir;
  const std::string path = dir.file("t.dat");
  const std::string long_text(5000, 'c');
  int open_after_trcmd = -1, open_after_a = -1, open_after_b = -1, open_after_c = -1;
  std::string after_a, after_b, after_c;
  std::string out = run_monitor("TRCMD F " + path + "\nGO\n", [&] {
    open_after_trcmd = fds_open_on(path);
    dbg("a", 0, "one %d\n", 1);
    after_a = read_file(path);
    open_after_a = fds_open_on(path);
    std::filesystem::remove(path);
    dbg("b", 0, "two %s", "open end");
    after_b = read_file(path);
    open_after_b = fds_open_on(path);
    std::filesystem::remove(path);
    dbg("c", 0, "%s", long_text.c_str());
    after_c = read_file(path);
    open_after_c = fds_open_on(path);
  });
  EXPECT_EQ(out, prompts(2) + "\na one 1\n\nb two open end\nc " + long_text);
  EXPECT_EQ(open_after_trcmd, 1);
  EXPECT_EQ(after_a, "\na one 1\n");
  EXPECT_EQ(open_after_a, 0);
  EXPECT_EQ(after_b, "\nb two open end");
  EXPECT_EQ(open_after_b, 0);
  EXPECT_EQ(after_c, "\nc " + long_text);
  EXPECT_EQ(open_after_c, 0);
}

// A second TRCMD closes the stream that the first one left open; a TRCMD
// that cannot open its file falls back to C and keeps the earlier name.
TEST(TraceFile, LaterTrcmdClosesTheEarlierStreamAndAFailureKeepsTheName) {
  scratch_dir dir;
  const std::string path = dir.file("t.dat");
  const std::string bad = dir.file("nodir/x.dat");
  int open_on_path = -1;
  std::string name;
  FILE *stream = reinterpret_cast<FILE *>(1);
  int mode = -1;
  std::string out = run_monitor("TRCMD F " + path + "\nTRCMD F " + path + "\no\nTRCMD A " + path +
                                    "\na\nTRCMD F " + bad + "\nGO\n",
                                [&] {
                                  open_on_path = fds_open_on(path);
                                  name = trc_name;
                                  stream = trc_stream;
                                  mode = dbg_trc_mode;
                                });
  EXPECT_EQ(out, prompts(2) + trcmd_question(path) + prompt + trcmd_question(path) + prompt +
                     "\nCannot open " + bad + prompt);
  EXPECT_EQ(open_on_path, 0);
  EXPECT_EQ(name, path);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(mode, mode_console);
}

// Records into a device that takes no data: each one is reported, and the
// stop of a checkpoint whose record failed still happens.
TEST(TraceFile, RecordsIntoDevFullAreEachReported) {
  struct stat st;
  if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
  const std::string long_text(5000, 'd');
  std::string out = run_monitor("TRCMD F /dev/full\no\nSTOP 1 b\nGO\n", [&] {
    dbg("a", 0, "one\n");
    dbg("b", 0, "two\n");
    dbg("c", 0, "three\n");
    dbg("d", 0, "%s", long_text.c_str());
  });
  const std::string err = "\nCannot write /dev/full";
  EXPECT_EQ(out, prompt + trcmd_question("/dev/full") + prompt + "\nSTOPS AT:\n 1 b" + prompt +
                     "\na one\n" + err + "\nb two\n" + err + "\nSTOPPED AT b" + prompt +
                     "\nc three\n" + err + "\nd " + long_text + err);
}

// The n-th write, flush or close of the records fails, for each n in turn,
// once and from then on.  The records: one into the stream that TRCMD left
// open, a short one and one of 5000 characters, each into the file opened
// anew.  Every failed record is reported and the others are not, and are
// whole in the file; the stop still happens.
TEST(TraceFile, FailedRecordWritesAreEachReported) {
  const std::string long_text(5000, 'c');
  auto host = [&] {
    dbg("a", 0, "one\n");
    dbg("b", 0, "two\n");
    dbg("c", 0, "%s", long_text.c_str());
  };
  const std::string records[3] = {"\na one\n", "\nb two\n", "\nc " + long_text};
  long ops_after[3] = {0, 0, 0};  // operations counted when each record is written
  {
    scratch_dir dir;
    run_monitor("TRCMD F " + dir.file("t.dat") + "\nGO\n", [&] {
      io_fail_at(0, false);
      dbg("a", 0, "one\n");
      ops_after[0] = io_op_count();
      dbg("b", 0, "two\n");
      ops_after[1] = io_op_count();
      dbg("c", 0, "%s", long_text.c_str());
      ops_after[2] = io_op_count();
    });
    EXPECT_EQ(read_file(dir.file("t.dat")), records[0] + records[1] + records[2]);
  }
  ASSERT_GE(ops_after[0], 2);  // at least a write and a close
  ASSERT_GE(ops_after[1], ops_after[0] + 2);
  ASSERT_GE(ops_after[2], ops_after[1] + 2);
  for (bool persistent : {false, true}) {
    for (long n = 1; n <= ops_after[2]; n++) {
      SCOPED_TRACE((persistent ? "from operation " : "operation ") + std::to_string(n));
      scratch_dir dir;
      const std::string path = dir.file("t.dat");
      std::string out = run_monitor("TRCMD F " + path + "\nSTOP 1 b\nGO\n", [&] {
        io_fail_at(n, persistent);
        host();
        io_fail_at(0, false);
      });
      int failing = n <= ops_after[0] ? 0 : n <= ops_after[1] ? 1 : 2;  // operation n's record
      auto failed = [&](int k) { return persistent ? k >= failing : k == failing; };
      const std::string err = "\nCannot write " + path;
      EXPECT_EQ(out, prompts(2) + "\nSTOPS AT:\n 1 b" + prompt + records[0] +
                         (failed(0) ? err : "") + records[1] + (failed(1) ? err : "") +
                         "\nSTOPPED AT b" + prompt + records[2] + (failed(2) ? err : ""));
      std::string text = read_file(path);
      for (int k = 0; k < 3; k++) {
        if (!failed(k)) {
          EXPECT_NE(text.find(records[k]), std::string::npos) << "record " << k;
        }
      }
    }
  }
}

// ===== A full disk =====

// A text with each run of x written as "x<count>", for short messages.
std::string runs_counted(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = text.find_first_not_of('x', i);
    if (j == i) {
      out += text[i++];
      continue;
    }
    if (j == std::string::npos) j = text.size();
    out += "x" + std::to_string(j - i);
    i = j;
  }
  return out;
}

// The room left on the small disk: one page.
constexpr long disk_room = 4096;

// In the child of spawn::run, before the host's exec: a tmpfs of 64 KiB on
// the folder "small", in a mount namespace of the child's own, filled but
// for disk_room bytes.  The host runs in a child of this one, which then
// copies what the host left in small/t.dat to t.copy (the tmpfs goes with
// the namespace) and ends with the host's status.  False (a skip) where no
// tmpfs can be mounted; 124 when it does not leave the room asked for.
bool on_small_disk(const char *host_case) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "small", "tmpfs", 0, "size=64k") != 0)
    return false;
  static char fill[64 * 1024 - disk_room];
  int fd = open("small/fill", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  struct statvfs vfs;
  if (fd < 0 || write(fd, fill, sizeof fill) != static_cast<ssize_t>(sizeof fill) || close(fd) != 0 ||
      statvfs("small", &vfs) != 0 || static_cast<long>(vfs.f_bavail * vfs.f_frsize) != disk_room)
    _exit(124);
  setenv("KEPT_HOST", host_case, 1);
  pid_t pid = fork();
  if (pid == 0) return true;
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) _exit(126);
  int from = open("small/t.dat", O_RDONLY), to = open("t.copy", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char buf[4096];
  for (ssize_t n; from >= 0 && to >= 0 && (n = read(from, buf, sizeof buf)) > 0;)
    if (write(to, buf, static_cast<std::size_t>(n)) != n) _exit(126);
  _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
}

// Records that do not fit on a full disk (a tmpfs with one page left): the
// file holds whole records only, each record that did not fit is reported
// once, and a record that fits after one that did not is there whole.
// Records of up to 2 KiB are formatted on the stack and written in one
// system call; longer ones are written by stdio.
TEST(TraceFile, FullDiskKeepsWholeRecordsOnly) {
  struct {
    const char *what;
    const char *mode;
    std::vector<int> sizes;  // the x's of each record
    std::vector<bool> kept;  // each record is in the file (else reported)
  } cases[] = {
      {"F: the third does not fit", "F", {1500, 1500, 1500}, {true, true, false}},
      {"A: the third does not fit", "A", {1500, 1500, 1500}, {true, true, false}},
      {"F: long records", "F", {2100, 1500, 2100}, {true, true, false}},
      {"F: the first is too long, the next ones fit", "F", {5000, 1500, 1500}, {false, true, true}},
      {"A: the second does not fit, the third does", "A", {1000, 3500, 2000}, {true, false, true}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("small").c_str(), 0755), 0);
    std::string host_case = "sizes";
    for (int n : c.sizes) host_case += " " + std::to_string(n);
    int st = spawn::run(KEPT_HOST_PATH, std::string("LEVEL 1\nTRCMD ") + c.mode + " small/t.dat\nGO\n",
                        dir.path(), dir.file("out"), dir.file("err"),
                        [&] { return on_small_disk(host_case.c_str()); });
    if (st == 125) GTEST_SKIP() << "no tmpfs can be mounted here (not root, or no mount namespace)";
    ASSERT_NE(st, 124) << "the tmpfs of 64 KiB did not leave " << disk_room << " bytes";
    EXPECT_EQ(st, 0) << read_file(dir.file("err"));
    std::string want_file, want_out = prompts(3);
    const std::string cannot = "\nCannot write small/t.dat";
    for (std::size_t i = 0; i < c.sizes.size(); i++) {
      std::string rec = "\nrec " + std::to_string(i + 1) + ":" + std::string(c.sizes[i], 'x');
      if (c.kept[i]) want_file += rec;
      want_out += rec;  // on the console too, whether or not the file took it
      if (!c.kept[i]) want_out += cannot;
    }
    EXPECT_EQ(runs_counted(read_file(dir.file("t.copy"))), runs_counted(want_file));
    EXPECT_EQ(runs_counted(read_file(dir.file("out"))), runs_counted(want_out));
  }
}

}  // namespace
