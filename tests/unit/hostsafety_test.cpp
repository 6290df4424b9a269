// SPDX-License-Identifier: MIT
// hostsafety_test.cpp -- what the monitor must leave to its host as it found
// it: a session that survives interrupted and non-blocking input, reads of
// the calling process's own memory after any kind of fork, the host's errno,
// the standard descriptors, and CR-LF line ends.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "inproc.h"
#include "persist_helpers.h"
#include "spawn_helpers.h"
#include "checkpoint.h"
#include "dump.h"
#include "fileio.h"
#include "reports.h"
#include "saferead.h"
#include "text.h"

namespace {


// Runs body with standard input a pipe that feeder writes into (feeder gets
// the pipe's write end, the id of the thread that runs body, and a flag set
// when body has returned; the write end is closed after it).  Returns what
// body wrote to standard output.
std::string run_piped(const std::function<void(int, pid_t, const std::atomic<bool> &)> &feeder,
                      const std::function<void()> &body) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  char name[] = "/tmp/monitor-piped-XXXXXX";
  int out = mkstemp(name);
  unlink(name);
  int saved[2];
  swap_stdio(p[0], out, saved);
  close(p[0]);
  std::atomic<bool> done{false};
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  std::thread t([&] {
    feeder(p[1], tid, done);
    close(p[1]);
  });
  body();
  done = true;
  t.join();
  restore_stdio(saved);
  std::string text;
  char buf[4096];
  lseek(out, 0, SEEK_SET);
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out);
  return text;
}

bool write_text(int fd, const std::string &s) {
  return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

std::atomic<int> usr1_seen;
void on_usr1(int) { usr1_seen++; }

// ===== Interrupted and non-blocking input =====

// A host's signal handler installed without SA_RESTART interrupts the read
// of the operator's line, before the line or within it: the line is read on,
// and the session goes on.
TEST(HostInput, AReadInterruptedByASignalIsReadAgain) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs an asynchronous signal's handler only at its own
  // next safe point, not in the interrupted read, so the handler this test
  // waits for never runs while the read blocks.
  GTEST_SKIP() << "signal delivery is deferred under ThreadSanitizer";
#endif
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the read fails with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const pthread_t reader = pthread_self();
  for (const char *before : {"", "LEV"}) {
    SCOPED_TRACE(std::string("typed before the signal: \"") + before + "\"");
    usr1_seen = 0;
    set_level(0);
    std::string out = run_piped(
        [&](int wr, pid_t tid, const std::atomic<bool> &done) {
          if (*before && !write_text(wr, before)) return;
          if (!spawn::wait_blocked(tid, {SYS_read}, done) || done) return;
          pthread_kill(reader, SIGUSR1);
          while (usr1_seen == 0 && !done) usleep(1000);
          if (!spawn::wait_blocked(tid, {SYS_read}, done) || done) return;
          write_text(wr, std::string("LEVEL 3\nGO\n").substr(std::strlen(before)));
        },
        [] { dbg_init(); });
    EXPECT_EQ(usr1_seen, 1);
    EXPECT_EQ(out, prompt + prompt);
    EXPECT_EQ(dbg_level, 3);
    EXPECT_FALSE(stdin_ended);
  }
  sigaction(SIGUSR1, &old, nullptr);
}

// A host that makes its standard input non-blocking after dbg_init: the
// prompt at the next stop waits for the operator's line.
TEST(HostInput, ANonBlockingStandardInputIsWaitedFor) {
  std::vector<long> waits = {SYS_ppoll};
#ifdef SYS_poll
  waits.push_back(SYS_poll);
#endif
  set_level(0);
  std::string out = run_piped(
      [&](int wr, pid_t tid, const std::atomic<bool> &done) {
        if (!write_text(wr, "STOP 1 here\nGO\n")) return;
        bool blocked = false;
        for (int i = 0; i < 20000 && !blocked && !done; i++) {
          long now = spawn::blocked_in(tid);
          for (long w : waits) blocked = blocked || now == w;
          if (!blocked) usleep(1000);
        }
        if (blocked) write_text(wr, "LEVEL 5\nGO\n");
      },
      [] {
        dbg_init();
        int fl = fcntl(0, F_GETFL);
        fcntl(0, F_SETFL, fl | O_NONBLOCK);
        dbg("here", 0, "x");
      });
  EXPECT_EQ(out, prompt + "\nSTOPS AT:\n 1 here" + prompt + "\nhere x\nSTOPPED AT here" + prompt +
                     prompt);
  EXPECT_EQ(dbg_level, 5);
  EXPECT_FALSE(stdin_ended);
}

// ===== CR-LF line ends =====

TEST(HostInput, ACarriageReturnBeforeTheNewlineEndsTheLine) {
  set_level(0);
  std::string out = monitor_session("LEVEL 3\r\nSTOP 1 ab\r\n\r\nSTOP 2 c\rd\r\nGO\r\n");
  EXPECT_EQ(out, prompt + prompt + "\nSTOPS AT:\n 1 ab" + prompt +
                     "\ninput function in your calling program might have left a newline character" +
                     prompt + "\nSTOPS AT:\n 1 ab\n 2 c" + prompt);
  EXPECT_EQ(dbg_level, 3);
  EXPECT_FALSE(stdin_ended);  // GO ended the session, not the end of input
}

// ===== Forks =====

int forked_value = 1;  // the parent's 1, the child's 2

enum fork_kind { kind_fork_libc, kind_fork_raw, kind_clone };

pid_t fork_by(fork_kind kind) {
  switch (kind) {
    case kind_fork_libc: return _Fork();
#ifdef SYS_fork
    case kind_fork_raw: return static_cast<pid_t>(syscall(SYS_fork));
#else
    case kind_fork_raw: return _Fork();
#endif
    case kind_clone:
      return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  }
  return -1;
}

// In the child: 0 when DUMP, CRCK, WATCH and the watch check all read the
// child's own value.
int child_reads_its_own() {
  forked_value = 2;
  std::int32_t got = 0;
  if (safe_read(&got, &forked_value, sizeof got) != sizeof got || got != 2) return 1;
  void *addr[3] = {&forked_value, nullptr, nullptr};
  std::int32_t val[3];
  bool ok[3];
  safe_read_words(addr, val, ok);
  if (!ok[0] || val[0] != 2) return 2;
  std::uint16_t crc;
  const unsigned char *bad;
  std::uint16_t want = 0;
  const unsigned char two[4] = {2, 0, 0, 0};
  for (unsigned char b : two) want = crc_update(want, b);
  want = crc_update(crc_update(want, 0), 0);
  if (!crc_block(reinterpret_cast<unsigned char *>(&forked_value), 4, &crc, &bad) || crc != want)
    return 3;
  return 0;
}

TEST(SafeRead, AChildOfAnyForkReadsItsOwnMemory) {
  for (bool pipe_probe : {false, true}) {
    for (fork_kind kind : {kind_fork_libc, kind_fork_raw, kind_clone}) {
      SCOPED_TRACE(std::string(pipe_probe ? "pipe probe, " : "") +
                   (kind == kind_fork_libc ? "_Fork" : kind == kind_fork_raw ? "SYS_fork" : "clone"));
      safe_read_force_pipe(pipe_probe);
      forked_value = 1;
      std::int32_t parent = 0;
      ASSERT_EQ(safe_read(&parent, &forked_value, sizeof parent), sizeof parent);  // id known
      ASSERT_EQ(parent, 1);
      std::fflush(nullptr);
      pid_t pid = fork_by(kind);
      if (pid == 0) _exit(child_reads_its_own());
      ASSERT_GT(pid, 0);
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      EXPECT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), 0);
      // And the parent still reads its own.
      ASSERT_EQ(safe_read(&parent, &forked_value, sizeof parent), sizeof parent);
      EXPECT_EQ(parent, 1);
    }
  }
  safe_read_force_pipe(false);
}

// Threads that read at once, through process_vm_readv and through the
// pipe, each get their own bytes (a waiting thread copies its label while
// the prompt's thread reads memory).
TEST(SafeRead, ThreadsReadingAtOnceGetTheirOwnBytes) {
  for (bool pipe_probe : {false, true}) {
    SCOPED_TRACE(pipe_probe ? "pipe probe" : "process_vm_readv");
    safe_read_force_pipe(pipe_probe);
    constexpr int threads = 8, rounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
      pool.emplace_back([t, &wrong] {
        unsigned char mine[64], got[64];
        for (int i = 0; i < rounds; i++) {
          std::memset(mine, t * 31 + i, sizeof mine);
          std::memset(got, 0, sizeof got);
          if (safe_read(got, mine, sizeof got) != sizeof got || std::memcmp(got, mine, sizeof got) != 0)
            wrong++;
        }
      });
    for (std::thread &t : pool) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
  safe_read_force_pipe(false);
}

// ===== errno =====

struct errno_case {
  const char *what;
  std::string script;             // the operator's input, dbg_init's prompt on
  std::function<void()> prepare;  // before dbg_init, as the host would do
  std::function<void()> call;     // the entry point called with errno set
};

// Every entry point returns with the errno it was called with, whatever the
// monitor's own calls met on the way.
TEST(HostErrno, EveryEntryPointLeavesErrnoAsItFoundIt) {
  scratch_dir dir;
  const long page = sysconf(_SC_PAGESIZE);
  void *m = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  const std::string watch = "WATCH 1 " + addr(m) + "\n";
  auto hide = [&] { mprotect(m, static_cast<std::size_t>(page), PROT_NONE); };
  auto show = [&] { mprotect(m, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE); };
  const std::string trace = dir.file("t.dat");
  const errno_case cases[] = {
      {"dbg_init with TRCMD to a new file", "TRCMD F " + dir.file("new.dat") + "\nGO\n", {},
       [] { dbg_init(); }},
      {"dbg_init with LOAD of a missing file", "LOAD " + dir.file("none") + "\nGO\n", {},
       [] { dbg_init(); }},
      {"watch mode A, unreadable watch", watch + "WATMD A\nGO\n", {}, [&] {
         hide();
         dbg("x", 0, "y");
         show();
       }},
      {"a stop with an unreadable dump", "STOP 1 s\nGO\nDUMP 16 0\nCRCK 16 0\nGO\n", {},
       [] { dbg("s", 0, "y"); }},
      {"a record into the trace file", "TRCMD F " + trace + "\nLEVEL 1\nGO\n", {},
       [] { dbg("r", 0, "rec"); }},
      {"dbg_quit", "GO\n", {}, [] { dbg_quit(); }},
      {"dbg_out", "GO\n", {}, [] { dbg_out('x'); }},
      {"stk_chk", "GO\n", {}, [] { stk_chk(); }},
      {"lcl_dmp", "GO\n", {}, [] { lcl_dmp(1); }},
  };
  for (const errno_case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(dir.file("new.dat").c_str());
    persist::run_monitor("GO\n");  // no trace stream left from an earlier case
    const bool is_init = std::strncmp(c.what, "dbg_init", 8) == 0;
    int seen = -1;
    with_input(c.script + "GO\n", [&] {
      if (!is_init) dbg_init();
      errno = 4242;
      c.call();
      seen = errno;
    });
    EXPECT_EQ(seen, 4242);
  }
  munmap(m, static_cast<std::size_t>(page));
}

// A record's %m names the host's errno, also after the watch check met an
// unreadable watch, on the console and in the trace file, with and without
// a %p beside it.
TEST(HostErrno, ARecordsErrorTextIsTheHostsErrno) {
  scratch_dir dir;
  const long page = sysconf(_SC_PAGESIZE);
  void *m = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  const std::string trace = dir.file("t.dat");
  const void *p = &forked_value;
  int after = -1;
  std::string out = persist::run_monitor(
      "WATCH 1 " + addr(m) + "\nWATMD A\nTRCMD F " + trace + "\nGO\n", [&] {
        mprotect(m, static_cast<std::size_t>(page), PROT_NONE);
        errno = ENOENT;
        dbg("m", 0, "%m|%p", p);
        dbg("n", 0, "[%m]");
        after = errno;
      });
  munmap(m, static_cast<std::size_t>(page));
  const std::string text = std::strerror(ENOENT);
  const std::string records = "\nm " + text + "|" + addr(p) + "\nn [" + text + "]";
  EXPECT_EQ(out, prompt + "\nNOW WATCHING: 1=" + addr(m) + " 2=" + addr(nullptr) + " 3=" +
                     addr(nullptr) + prompt + prompt + prompt + records);
  EXPECT_EQ(read_file(trace), records);
  EXPECT_EQ(after, ENOENT);
}

// ===== Descriptors =====

// In a child with its standard streams closed: what the monitor opens
// (files, the probe pipe of the safe reads) lands at 3 or above, close-on-exec.
int child_with_closed_streams(const std::string &dir) {
  bool was_open[64];
  for (int fd = 0; fd < 64; fd++) was_open[fd] = fcntl(fd, F_GETFD) >= 0;
  close(0);
  close(1);
  close(2);
  const std::string w = dir + "/w.dat";
  FILE *a = open_stream(w.c_str(), "w");
  FILE *b = open_input(w.c_str());
  safe_read_force_pipe(true);
  std::int32_t v = 0;
  if (safe_read(&v, &forked_value, sizeof v) != sizeof v) return 10;
  if (!a || !b) return 11;
  for (int fd = 0; fd < 3; fd++)
    if (fcntl(fd, F_GETFD) >= 0) return 20 + fd;  // the monitor took a standard descriptor
  for (int fd = 3; fd < 64; fd++) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !was_open[fd] && !(flags & FD_CLOEXEC)) return 30;
  }
  return 0;
}

TEST(HostDescriptors, TheMonitorsOwnFilesNeverTakeTheStandardDescriptors) {
  scratch_dir dir;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(child_with_closed_streams(dir.path()));
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// The test driver started with its standard output closed: the trace file
// holds the records and nothing else (no prompt, no STAT report).
TEST(HostDescriptors, AHostWithoutStandardOutputKeepsItsTraceFileClean) {
  for (int closed : {1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    scratch_dir dir;
    int status = spawn::run(TESTDRV_PATH, "TRCMD F t.dat\nLEVEL 1\nTRACE 1 1_init3\nSTAT\nGO\n",
                            dir.path(), dir.file("out"), dir.file("err"), [closed] {
                              close(closed);
                              return true;
                            });
    EXPECT_EQ(status, 0);
    std::string trace = read_file(dir.file("t.dat"));
    std::string a = between(trace, "\n1_init3 &u = ", "\n");
    EXPECT_EQ(a.size(), 2 * sizeof(void *));
    EXPECT_EQ(trace, "\n1_init3 &u = " + a + "\n");
  }
}

}  // namespace
