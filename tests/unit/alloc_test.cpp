// SPDX-License-Identifier: MIT
// alloc_test.cpp -- a checkpoint allocates nothing: a million checkpoints of
// every kind (silent ones, records on the console and in the trace file,
// watch checks, passed-over trace points), counted by an allocator that only
// counts.
//
// Without a sanitizer this file replaces malloc, calloc and realloc for the
// whole test program with functions that count and then call the C
// library's own; with the address or the thread sanitizer, which bring an
// allocator of their own, the sanitizer's allocator hooks count instead.  Counting is off except around the checkpoints, in a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <monitor/dbg.h>

#include "harness.h"
#include "journal_ns.h"
#include "monitor.h"
#include "settings.h"
#include "checkpoint.h"
#include "reports.h"
#include "tracefile.h"

using namespace monitor;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ALLOC_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOC_TEST_ASAN 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void count_one() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if ALLOC_TEST_ASAN
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, std::size_t), void (*free_hook)(const volatile void *));

namespace {
void on_malloc(const volatile void *, std::size_t) { count_one(); }
void on_free(const volatile void *) {}
const bool hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
}  // namespace
#else
extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *__libc_calloc(std::size_t n, std::size_t size);
extern "C" void *__libc_realloc(void *p, std::size_t size);

extern "C" void *malloc(std::size_t size) noexcept {
  count_one();
  return __libc_malloc(size);
}
extern "C" void *calloc(std::size_t n, std::size_t size) noexcept {
  count_one();
  return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, std::size_t size) noexcept {
  count_one();
  return __libc_realloc(p, size);
}
namespace {
const bool hooks_installed = true;
}  // namespace
#endif

namespace {

enum kind {
  silent_defaults, silent_lists, reused_label, console_record, pointer_record, file_record,
  watch_all, passed_over, ring_record, kept_record, kinds
};

const char *const kind_names[kinds] = {
    "silent at the defaults", "silent with 10 stop and 10 trace patterns", "label in a reused buffer",
    "console record", "console record with %p", "trace-file record",
    "watch mode A with three watches", "trace points passed over by the granularity",
    "record in the ring alone (mode R)", "record in the file kept open (mode B)"};

const long runs[kinds] = {350000, 300000, 100000, 60000, 30000, 20000, 50000, 50000, 20000, 20000};

struct results {
  long allocations[kinds];  // counted while each kind ran
  long probe_malloc;        // counted for one malloc of our own: must be 1
  long probe_fopen;         // counted for one fopen: the C library's own allocations are seen
  bool configured;          // every configuration reached the host
};

const std::string stem = "dijkstra_relax_edge_update_distanc";

std::string lists() {
  std::string s;
  for (int i = 0; i < 10; i++) {
    s += "STOP " + std::to_string(i + 1) + " " + stem + char('0' + i) + "\n";
    s += "TRACE " + std::to_string(i + 1) + " " + stem + "e_" + char('a' + i) + "\n";
  }
  return s + "LEVEL 5\n";
}

std::int32_t watched[3];
volatile void *probe_sink;

// In the child: configures the monitor through its command loop, then runs
// each kind's checkpoints with counting on.
results run_child(int cmd_fd, const std::string &trace_path) {
  results r = {};
  r.configured = true;
  auto configure = [&](const std::string &lines) {
    std::string text = lines + "GO\n";
    r.configured = write(cmd_fd, text.data(), text.size()) == ssize_t(text.size()) && r.configured;
    dbg_init();
    r.configured = !stdin_ended && r.configured;
  };
  auto counted = [&](kind k, auto body) {
    allocations = 0;
    counting = true;
    for (long i = 0; i < runs[k]; i++) body(static_cast<int>(i));
    counting = false;
    r.allocations[k] = allocations;
  };

  configure("");
  counted(silent_defaults, [](int i) { dbg("2_dist", 4, "recent = %d   newlabel = %d \n", i, i + 1); });

  configure(lists());
  const std::string label = stem + "e_a_";  // a trace pattern and one more character
  counted(silent_lists, [&](int i) { dbg(label.c_str(), 4, "i = %d\n", i); });

  char buf[64];
  std::snprintf(buf, sizeof buf, "%se_a", stem.c_str());  // a trace pattern itself
  counted(reused_label, [&](int i) {
    buf[15] = (i & 1) ? 'E' : 'e';  // never the pattern: "Edge" or "edgE"
    buf[18] = (i & 1) ? 'e' : 'E';
    buf[40] = "x_"[i % 2];          // past the NUL
    dbg(buf, 4, "i = %d\n", i);
  });

  configure("LEVEL 5\n");
  counted(console_record, [](int i) { dbg("rec", 4, "recent = %d   newlabel = %d \n", i, -i); });
  counted(pointer_record, [](int i) { dbg("ptr", 1, "&u = %p %d\n", static_cast<void *>(&i), i); });

  configure("LEVEL 5\nTRCMD F " + trace_path + "\n");
  counted(file_record, [](int i) { dbg("file", 4, "i = %d\n", i); });

  configure("LEVEL 5\nTRCMD R\n");
  counted(ring_record, [](int i) { dbg("ring", 4, "i = %d %s\n", i, "text"); });

  configure("LEVEL 5\nTRCMD B " + trace_path + ".kept\n");  // written at the next dbg_init
  counted(kept_record, [](int i) { dbg("kept", 4, "i = %d\n", i); });

  std::string watches;
  for (int i = 0; i < 3; i++) {
    char line[64];
    std::snprintf(line, sizeof line, "WATCH %d %p\n", i + 1, static_cast<void *>(&watched[i]));
    watches += line;
  }
  configure(watches + "WATMD A\n");
  counted(watch_all, [](int i) { dbg("2_dist", 4, "i = %d\n", i); });

  configure("LEVEL 5\nGRAN 500\n");
  counted(passed_over, [](int i) { dbg("gran", 4, "i = %d\n", i); });

  allocations = 0;
  counting = true;
  probe_sink = std::malloc(32);
  counting = false;
  r.probe_malloc = allocations;
  std::free(const_cast<void *>(probe_sink));
  allocations = 0;
  counting = true;
  FILE *f = std::fopen("/dev/null", "r");
  counting = false;
  r.probe_fopen = allocations;
  if (f) std::fclose(f);
  return r;
}

std::size_t occurrences(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(Allocation, AMillionCheckpointsAllocateNothing) {
  ASSERT_TRUE(hooks_installed);
  long total = 0;
  for (long n : runs) total += n;
  ASSERT_EQ(total, 1000000);

  scratch_dir dir;
  const std::string out_path = dir.file("out"), trace_path = dir.file("TRACE.DAT");
  int cmd[2], res[2];
  ASSERT_EQ(pipe(cmd), 0);
  ASSERT_EQ(pipe(res), 0);
  std::fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: the pipe is the operator, the file the console.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(cmd[0], 0) < 0 || dup2(out, 1) < 0) _exit(3);
    __fpurge(stdin);
    std::clearerr(stdin);
    stdin_ended = false;
    if (trc_stream) std::fclose(trc_stream);
    trc_stream = nullptr;
    results r = run_child(cmd[1], trace_path);
    std::fflush(stdout);
    bool sent = write(res[1], &r, sizeof r) == ssize_t(sizeof r);
    _exit(sent ? 0 : 4);
  }
  close(cmd[0]);
  close(res[1]);
  results r;
  std::size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = read(res[0], reinterpret_cast<char *>(&r) + got, sizeof r - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(res[0]);
  close(cmd[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_EQ(got, sizeof r);

  // The counter sees allocations, also the C library's own.
  EXPECT_EQ(r.probe_malloc, 1);
  EXPECT_GE(r.probe_fopen, 1);
  EXPECT_TRUE(r.configured);
  for (int k = 0; k < kinds; k++) EXPECT_EQ(r.allocations[k], 0) << kind_names[k];

  // And the checkpoints did their work: every record is there.
  std::string out = read_file(out_path), file = read_file(trace_path);
  EXPECT_EQ(occurrences(out, "\nrec recent = "), std::size_t(runs[console_record]));
  EXPECT_EQ(occurrences(out, "\nptr &u = "), std::size_t(runs[pointer_record]));
  EXPECT_EQ(occurrences(out, "\nfile i = "), std::size_t(runs[file_record]));
  EXPECT_EQ(occurrences(file, "\nfile i = "), std::size_t(runs[file_record]));
  EXPECT_EQ(occurrences(read_file(trace_path + ".kept"), "\nkept i = "),
            std::size_t(runs[kept_record]));
  EXPECT_EQ(occurrences(out, "\nkept i = "), 0u);
  EXPECT_EQ(occurrences(out, "\nring i = "), 0u);
  EXPECT_EQ(occurrences(out, "\ngran i = "), std::size_t(runs[passed_over] / 500));
  EXPECT_EQ(occurrences(out, "\n2_dist "), 0u);
  EXPECT_EQ(occurrences(out, "STOPPED"), 0u);
  EXPECT_EQ(occurrences(out, "WATCH:"), 0u);
}

// Records in trace mode J, sent to a journald of the test's own: the child
// enters its mount namespace (a forked child has one thread, as setns asks).
TEST(Allocation, JournalRecordsAllocateNothing) {
#if !MONITOR_HAS_LIBSYSTEMD
  GTEST_SKIP() << "built without libsystemd";
#endif
  ASSERT_TRUE(hooks_installed);
  scratch_dir dir;
  journal_ns::private_journal ns(dir, true);
  if (!ns.skip_reason().empty()) GTEST_SKIP() << ns.skip_reason();
  const std::string out_path = dir.file("out");
  constexpr long records = 20000;
  int cmd[2], res[2];
  ASSERT_EQ(pipe(cmd), 0);
  ASSERT_EQ(pipe(res), 0);
  std::fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(cmd[0], 0) < 0 || dup2(out, 1) < 0) _exit(3);
    if (setns(ns.mnt_fd(), CLONE_NEWNS) != 0) {
      long failed[2] = {-3, errno};
      _exit(write(res[1], failed, sizeof failed) == ssize_t(sizeof failed) ? 0 : 4);
    }
    __fpurge(stdin);
    std::clearerr(stdin);
    stdin_ended = false;
    const std::string text = "LEVEL 5\nTRCMD J\nGO\n";
    long counted[2] = {-1, -1};
    if (write(cmd[1], text.data(), text.size()) == ssize_t(text.size())) {
      dbg_init();
      if (!stdin_ended && dbg_trc_mode == mode_journal) {
        allocations = 0;
        counting = true;
        for (long i = 0; i < records / 2; i++) dbg("jalloc", 4, "i = %ld %p", i, static_cast<void *>(&i));
        counting = false;
        counted[0] = allocations;
        allocations = 0;
        counting = true;
        for (long i = 0; i < records / 2; i++) (dbg)("jalloc", 3, "i = %ld", i);
        counting = false;
        counted[1] = allocations;
      }
    }
    std::fflush(stdout);
    _exit(write(res[1], counted, sizeof counted) == ssize_t(sizeof counted) ? 0 : 4);
  }
  close(cmd[0]);
  close(res[1]);
  long counted[2] = {-2, -2};
  ASSERT_EQ(read(res[0], counted, sizeof counted), ssize_t(sizeof counted));
  close(res[0]);
  close(cmd[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's runtime starts its own thread again in a forked
  // child, and a process of more than one thread cannot enter a mount
  // namespace.
  if (counted[0] == -3 && counted[1] == EINVAL) GTEST_SKIP() << "setns in a child of the thread sanitizer";
#endif
  ASSERT_NE(counted[0], -3) << "setns: " << std::strerror(static_cast<int>(counted[1]));
  EXPECT_EQ(counted[0], 0) << "records through the macro (-1: TRCMD J was refused)";
  EXPECT_EQ(counted[1], 0) << "records through the function";
  EXPECT_EQ(ns.entries({"MONITOR_LABEL=jalloc"}).size(), std::size_t(records));
  EXPECT_EQ(read_file(out_path).find("jalloc"), std::string::npos) << "nothing on the console";
}

}  // namespace
