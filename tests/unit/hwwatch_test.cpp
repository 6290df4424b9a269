// SPDX-License-Identifier: MIT
// hwwatch_test.cpp -- watch mode H end to end: a host whose threads write a
// watched variable (hwwatch_host), run with the operator's lines typed at
// each prompt; the kernel's refusal under a seccomp filter; the messages for
// an address that is not a multiple of 4 and one outside user space.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "spawn_helpers.h"

namespace {

const std::string P = "\nDBG>> ";
const std::string src = HWWATCH_HOST_SOURCE;

// Why this machine gives no write watchpoint with a synchronous trap, or ""
// when it does: the same event as the monitor's, on a word of this thread.
std::string unavailable_here() {
  alignas(4) static volatile int word;
  perf_event_attr a;
  std::memset(&a, 0, sizeof a);
  a.type = PERF_TYPE_BREAKPOINT;
  a.size = sizeof a;
  a.bp_type = HW_BREAKPOINT_W;
  a.bp_addr = reinterpret_cast<std::uintptr_t>(&word);
  a.bp_len = HW_BREAKPOINT_LEN_4;
  a.sample_period = 1;
  a.inherit = 1;
  a.inherit_thread = 1;
  a.remove_on_exec = 1;
  a.sigtrap = 1;
  a.exclude_kernel = 1;
  a.exclude_hv = 1;
  long fd = syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return "";
  }
  std::string why = std::string("perf_event_open of a write watchpoint: ") + std::strerror(errno);
  std::ifstream paranoid("/proc/sys/kernel/perf_event_paranoid");
  std::string level;
  if (paranoid >> level) why += " (perf_event_paranoid = " + level + ")";
  return why;
}

#define SKIP_WITHOUT_WATCHPOINTS()                               \
  do {                                                           \
    std::string why = unavailable_here();                        \
    if (!why.empty()) GTEST_SKIP() << why;                       \
  } while (0)

// An address as the host's %p wrote it, as the monitor writes it.
std::string mon_addr(const std::string &glibc) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llX", std::strtoull(glibc.c_str(), nullptr, 16));
  return buf;
}

// The line of the host's source that holds `text`, counted from 1.
int source_line(const std::string &text) {
  std::ifstream f(src);
  std::string line;
  for (int n = 1; std::getline(f, line); n++)
    if (line.find(text) != std::string::npos) return n;
  ADD_FAILURE() << "no line with " << text << " in " << src;
  return 0;
}

std::string write_line() { return std::to_string(source_line("// HWWATCH-WRITE")); }

// The host started with its case; the addresses that it wrote first.
struct host {
  std::unique_ptr<session> s;
  std::string first;  // everything up to the first prompt
  std::string watched, unaligned, old1, level;
  explicit host(const char *which, const std::string &cwd = "") {
    setenv("HWWATCH_CASE", which, 1);
    // The trap's handler reads symbols and runs the prompt, by design and as
    // the README says; the thread sanitizer would report each such call as
    // unsafe in a signal handler.
    const char *tsan = std::getenv("TSAN_OPTIONS");
    std::string saved = tsan ? tsan : "";
    setenv("TSAN_OPTIONS", (saved + " report_signal_unsafe=0").c_str(), 1);
    s = std::make_unique<session>(HWWATCH_HOST_PATH, cwd);
    if (tsan) setenv("TSAN_OPTIONS", saved.c_str(), 1);
    else unsetenv("TSAN_OPTIONS");
    unsetenv("HWWATCH_CASE");
    first = s->until_prompt();
    watched = take("watched");
    unaligned = take("unaligned");
    old1 = take("old1");
    level = take("level");
  }
  std::string take(const std::string &name) {
    std::smatch m;
    if (!std::regex_search(first, m, std::regex("\n" + name + " (0x[0-9a-f]+)"))) {
      ADD_FAILURE() << "no " << name << " in " << first;
      return "";
    }
    return mon_addr(m[1]);
  }
  // Types a line; what the host writes up to the next prompt.
  std::string type(const std::string &line) {
    s->send(line);
    return s->until_prompt();
  }
  // The kernel's id of a thread that the host named.
  std::string tid(const std::string &out, const std::string &name) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\nthread " + name + " ([0-9]+)"))) return "?";
    return m[1];
  }
};

std::string watching(const std::string &a1, const std::string &a2 = std::string(16, '0'),
                     const std::string &a3 = std::string(16, '0')) {
  return "\nNOW WATCHING: 1=" + a1 + " 2=" + a2 + " 3=" + a3;
}

// The report of a change of the watched variable, its frame line, the stop.
std::string report_re(const std::string &addr, const std::string &old, const std::string &now) {
  return "\nWATCH:  " + addr + " old = " + old + ", new = " + now + "\n#0 ([0-9A-F]{16}) in corrupt at " +
         src + ":" + write_line();
}

std::string mode_of(const std::string &stat) {
  std::smatch m;
  return std::regex_search(stat, m, std::regex("MODES: watch = (.)")) ? std::string(m[1]) : "?";
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// ===== The writer's stop =====

// A thread that exists before WATMD H changes the variable in a function of
// its own: the report names that function and the write's own line (the
// trap comes after the write, at the next instruction, which is on the next
// line), the prompt opens in that thread, BT shows its callers, DUMP the new
// value.  Its write of the same value afterwards gives nothing.
TEST(HardwareWatch, StopsInTheWritingThreadAtTheWrite) {
  SKIP_WITHOUT_WATCHPOINTS();
#ifndef MONITOR_HAS_LIBDW
  GTEST_SKIP() << "the frame lines need libdw (source lines of static functions)";
#endif
  host h("func");
  const std::string A = h.watched;
  EXPECT_EQ(h.type("WATCH 1 " + A), watching(A) + P);
  EXPECT_EQ(h.type("WATMD H"), P);
  EXPECT_EQ(mode_of(h.type("STAT")), "H");
  std::string stop = h.type("GO");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stop, m, std::regex(report_re(A, "0", "2a") + "\nSTOPPED AT WATCH" + P)))
      << stop;
  const std::string pc = m[1];
  EXPECT_EQ(h.type("THREADS"), "\nTHREADS:\n* " + h.tid(h.first, "writer") + " writer WATCH" + P);
  const std::string X = "[0-9A-F]{16}";
  std::string bt = h.type("BT");
  EXPECT_TRUE(std::regex_match(
      bt, std::regex("\n#0 " + pc + " in corrupt at " + src + ":" + write_line() +  //
                     "\n#1 " + X + " in relax at " + src + ":" + std::to_string(source_line("  corrupt(v);")) +
                     "\n#2 " + X + " in update at " + src + ":" + std::to_string(source_line("  relax(v);")) +
                     "\n#3 " + X + " in func_writer at " + src + ":" +
                     std::to_string(source_line("  update(42);")) + P)))
      << bt;
  EXPECT_EQ(h.type("DUMP 4 " + A), "\n" + A + "-2a 00 00 00 *..." + P);
  h.s->send("GO");
  EXPECT_EQ(h.s->finish(), 0);
  EXPECT_EQ(count_of(h.s->transcript(), "\nWATCH: "), 1) << h.s->transcript();
  EXPECT_NE(h.s->transcript().find("\ndone"), std::string::npos);
}

// Threads started after WATMD H, by the main thread and by one of those, are
// covered, and so is the main thread: each write stops in its own thread.
TEST(HardwareWatch, ThreadsStartedLaterAreCovered) {
  SKIP_WITHOUT_WATCHPOINTS();
  host h("later");
  const std::string A = h.watched;
  h.type("WATCH 1 " + A);
  EXPECT_EQ(h.type("WATMD H"), P);
  struct { const char *old, *now, *thread; } stops[] = {
      {"0", "7", "second"}, {"7", "8", "first"}, {"8", "9", "hwwatch_host"}};
  std::string out = h.type("GO");
  for (const auto &st : stops) {
    EXPECT_NE(out.find("\nWATCH:  " + A + " old = " + st.old + ", new = " + st.now), std::string::npos)
        << out;
    EXPECT_NE(out.find("\nSTOPPED AT WATCH" + P), std::string::npos) << out;
    std::string threads = h.type("THREADS");
    EXPECT_TRUE(std::regex_match(threads, std::regex("\nTHREADS:\n\\* [0-9]+ " + std::string(st.thread) +
                                                     " WATCH" + P)))
        << threads;
    out = h.type("GO");
  }
  EXPECT_EQ(h.s->finish(), 0);
  EXPECT_EQ(count_of(h.s->transcript(), "\nWATCH: "), 3);
}

// 1,000 changes from 4 threads (two there before WATMD H, two started
// after), each followed by a write of the same value, with every stop
// skipped: 1,000 reports, in the order of the writes, and no other.
TEST(HardwareWatch, EveryChangeFromFourThreadsInOrder) {
  SKIP_WITHOUT_WATCHPOINTS();
  host h("many");
  const std::string A = h.watched;
  h.type("WATCH 1 " + A);
  EXPECT_EQ(h.type("WATMD H"), P);
  EXPECT_EQ(h.type("SSKIP -1"), P);
  h.s->send("GO");
  EXPECT_EQ(h.s->finish(60), 0);
  // The threads' own lines come between the reports, never inside one.
  const std::string t =
      std::regex_replace(h.s->transcript(), std::regex("\nthread (early|late)-[12] [0-9]+"), "");
  EXPECT_EQ(count_of(h.s->transcript(), "\nthread "), 4);
  std::regex report("\nWATCH:  " + A + " old = ([0-9a-f]+), new = ([0-9a-f]+)\n#0 ");
  int n = 0, out_of_order = 0;
  for (std::sregex_iterator it(t.begin(), t.end(), report), end; it != end; ++it, n++) {
    unsigned long old = std::stoul((*it)[1], nullptr, 16), now = std::stoul((*it)[2], nullptr, 16);
    if ((old != static_cast<unsigned long>(n) || now != static_cast<unsigned long>(n + 1)) &&
        out_of_order++ < 5)
      ADD_FAILURE() << "report " << n << ": old = " << (*it)[1] << ", new = " << (*it)[2];
  }
  EXPECT_EQ(n, 1000);
  EXPECT_EQ(count_of(t, "\nWATCH: "), 1000);
  EXPECT_EQ(count_of(t, "STOPPED AT"), 0);
}

// WATMD O, and dbg_quit, leave no event behind: with the host's own SIGTRAP
// handler in place of the monitor's, 1,000 more writes give it no trap, and
// no perf event is open.  Without WATMD O the same run counts 1,000.
TEST(HardwareWatch, OtherModesLeaveNoEvent) {
  SKIP_WITHOUT_WATCHPOINTS();
  struct {
    const char *lines;
    const char *after;
  } cases[] = {
      {"WATMD O", "\ntraps 0\nperf events 0\ndone"},
      {"WATMD S", "\ntraps 0\nperf events 0\ndone"},
      {"QUIT", "\ntraps 0\nperf events 0\ndone"},
      {"WATMD H", "\ntraps 1000\nperf events 1\ndone"},  // the control: the events are there
  };
  for (const auto &c : cases) {
    host h("off");
    h.type("WATCH 1 " + h.watched);
    EXPECT_EQ(h.type("WATMD H"), P);
    h.s->send(c.lines);
    // QUIT resumes the host itself, which may be gone before a GO could be read.
    if (std::strcmp(c.lines, "QUIT") != 0) h.s->send("GO");
    EXPECT_EQ(h.s->finish(), 0);
    const std::string &t = h.s->transcript();
    EXPECT_EQ(t.substr(t.size() - std::min(t.size(), std::strlen(c.after))), c.after) << c.lines << t;
  }
}

// The host's own SIGTRAP handler gets every trap that is not the monitor's:
// raise, int3, and a watchpoint event of its own with its own signal data,
// between the monitor's 10 reports.
TEST(HardwareWatch, HostTrapsStillReachTheHostsHandler) {
  SKIP_WITHOUT_WATCHPOINTS();
  host h("chain");
  h.type("WATCH 1 " + h.watched);
  EXPECT_EQ(h.type("WATMD H"), P);
  h.type("SSKIP -1");
  h.s->send("GO");
  EXPECT_EQ(h.s->finish(), 0);
  const std::string &t = h.s->transcript();
  EXPECT_EQ(count_of(t, "\nWATCH: "), 10) << t;
  EXPECT_EQ(t.find("own event:"), std::string::npos) << t;
  EXPECT_NE(t.find("\nraised 10 int3 10 own 10 other 0\ndone"), std::string::npos) << t;
}

// The monitor's own writes to watched words (WATCH writes a remembered
// value, LEVEL the level, the trap's report the remembered value again)
// trap while the thread is inside the monitor: none is reported and none
// waits.  dbg_quit from a thread of the host, with the level still watched,
// removes every event.
TEST(HardwareWatch, WritesByTheMonitorItselfNeitherReportNorWait) {
  SKIP_WITHOUT_WATCHPOINTS();
  host h("self");
  const std::string A = h.watched;
  h.type("WATCH 2 " + h.old1);
  h.type("WATCH 3 " + h.level);
  EXPECT_EQ(h.type("WATMD H"), P);
  EXPECT_EQ(h.type("WATCH 1 " + A), watching(A, h.old1, h.level) + P);
  EXPECT_EQ(h.type("LEVEL 3"), P);
  std::string stop = h.type("GO");
  EXPECT_TRUE(std::regex_search(stop, std::regex("\nWATCH:  " + A + " old = 0, new = 5\n#0 ")) &&
              stop.find("\nSTOPPED AT WATCH" + P) != std::string::npos)
      << stop;
  h.s->send("GO");
  EXPECT_EQ(h.s->finish(), 0);
  const std::string &t = h.s->transcript();
  EXPECT_EQ(count_of(t, "\nWATCH: "), 1) << t;
  EXPECT_NE(t.find("\nquit, perf events 0\ndone"), std::string::npos) << t;
}

// A fork child has none of the events: its writes give no trap, and it
// holds no perf event.  The parent's watch goes on.
TEST(HardwareWatch, ForkChildHasNoEvents) {
  SKIP_WITHOUT_WATCHPOINTS();
  host h("fork");
  const std::string A = h.watched;
  h.type("WATCH 1 " + A);
  EXPECT_EQ(h.type("WATMD H"), P);
  std::string stop = h.type("GO");
  EXPECT_NE(stop.find("\nchild traps 0, perf events 0"), std::string::npos) << stop;
  EXPECT_NE(stop.find("\nWATCH:  " + A + " old = 0, new = 1\n#0 "), std::string::npos) << stop;
  h.s->send("GO");
  EXPECT_EQ(h.s->finish(), 0);
  EXPECT_EQ(count_of(h.s->transcript(), "\nWATCH: "), 1);
}

// An exec'd program holds none of the events' descriptors.
TEST(HardwareWatch, ExecEdProgramHasNoEvents) {
  SKIP_WITHOUT_WATCHPOINTS();
  host h("exec");
  h.type("WATCH 1 " + h.watched);
  EXPECT_EQ(h.type("WATMD H"), P);
  h.s->send("GO");
  EXPECT_EQ(h.s->finish(), 0);
  const std::string &t = h.s->transcript();
  EXPECT_NE(t.find("\nafter exec, perf events 0"), std::string::npos) << t;
}

// ===== Refusals =====

// An address that is not a multiple of 4: WATMD H answers and the mode
// stays; WATCH in mode H answers and the slot stays.
TEST(HardwareWatch, UnalignedAddress) {
  SKIP_WITHOUT_WATCHPOINTS();
  host h("func");
  const std::string A = h.watched, U = h.unaligned;
  const std::string msg = "\nHardware watch needs an aligned address: " + U;
  h.type("WATCH 1 " + U);
  EXPECT_EQ(h.type("WATMD H"), msg + P);
  EXPECT_EQ(mode_of(h.type("STAT")), "O");
  h.type("WATMD S");
  EXPECT_EQ(h.type("WATMD H"), msg + P);
  EXPECT_EQ(mode_of(h.type("STAT")), "S");
  EXPECT_EQ(h.type("WATCH 1 " + A), watching(A) + P);
  EXPECT_EQ(h.type("WATMD H"), P);
  EXPECT_EQ(h.type("WATCH 1 " + U), msg + P);
  std::string stat = h.type("STAT");
  EXPECT_NE(stat.find(watching(A)), std::string::npos) << stat;
  EXPECT_EQ(mode_of(stat), "H");
  // The slot kept its watchpoint.
  EXPECT_NE(h.type("GO").find("\nWATCH:  " + A + " old = 0, new = 2a"), std::string::npos);
  h.s->send("GO");
  EXPECT_EQ(h.s->finish(), 0);
}

// A seccomp filter makes perf_event_open fail with errno: WATMD H says why,
// and the mode stays as it was.
bool refuse_perf_event_open(int err) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_perf_event_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// LOAD of a file with mode H that cannot be armed says the same, loads the
// rest, and keeps the watch mode and the watch slots.
TEST(HardwareWatch, UnavailableUnderSeccomp) {
  const std::string Z(16, '0');
  struct {
    int err;
    const char *command;  // what asks for mode H
    std::string reason;   // what follows the message's colon, up to here
  } cases[] = {
      {EACCES, "WATMD H", std::string(std::strerror(EACCES)) + " (perf_event_paranoid is "},
      {ENOSYS, "WATMD H", std::string(std::strerror(ENOSYS)) + " (the kernel has no perf_event_open)" + P},
      {ENOSPC, "WATMD H",
       std::string(std::strerror(ENOSPC)) + " (the debug registers are taken: a debugger attached?)" + P},
      {EPERM, "LOAD h.dat", std::string(std::strerror(EPERM)) + " (perf_event_paranoid is "},
  };
  scratch_dir dir;
  // Level 5, watch mode H, slot 1 at an aligned address.
  write_file(dir.file("h.dat"), "0\n0\n5\n1\n0\n72\n0\n0000000000001000\n" + Z + "\n" + Z +
                                    "\n0\n0\n0\n" + std::string(10, '\n') + "*\n" + std::string(9, '\n'));
  for (const auto &c : cases) {
    int st = spawn::run(TESTDRV_PATH, std::string("WATMD S\n") + c.command + "\nSTAT\nGO\nQUIT\n",
                        dir.path(), dir.file("out"), dir.file("err"),
                        [&] { return refuse_perf_event_open(c.err); });
    if (st == 125) GTEST_SKIP() << "no seccomp filter can be installed here";
    EXPECT_EQ(st, 0);
    std::string out = read_file(dir.file("out"));
    std::string want = P + P + "\nHardware watch unavailable: " + c.reason;
    EXPECT_EQ(out.substr(0, want.size()), want) << c.command << out;
    EXPECT_EQ(mode_of(out), "S") << out;
    EXPECT_NE(out.find(watching(Z)), std::string::npos) << out;
    bool loaded = std::string(c.command) == "LOAD h.dat";
    EXPECT_NE(out.find(loaded ? "level = 5" : "level = 0"), std::string::npos) << out;
  }
}

// An address outside user space, which only a status file can put into a
// slot (WATCH reads the word first): mode H refuses it before the kernel is
// asked, whether or not this machine has watchpoints, and the mode and the
// slots stay as they were; with LOAD the rest of the file is loaded.
TEST(HardwareWatch, KernelAddressRefusedBeforeTheKernelIsAsked) {
  const std::string Z(16, '0');
  const char *addrs[] = {"FFFFFFFF81000000", "FFFFFFFFFF600000", "8000000000000000"};
  struct {
    const char *mode;      // the watch mode of the file
    const char *commands;  // after WATMD S
  } cases[] = {
      {"72", "LOAD h.dat\nSTAT"},
      {"1", "LOAD h.dat\nWATMD H\nSTAT"},
  };
  scratch_dir dir;
  for (const char *a : addrs)
    for (const auto &c : cases) {
      write_file(dir.file("h.dat"), std::string("0\n0\n5\n1\n0\n") + c.mode + "\n0\n" + a + "\n" + Z +
                                        "\n" + Z + "\n0\n0\n0\n" + std::string(10, '\n') + "*\n" +
                                        std::string(9, '\n'));
      int st = spawn::run(TESTDRV_PATH, std::string("WATMD S\n") + c.commands + "\nGO\nQUIT\n", dir.path(),
                          dir.file("out"), dir.file("err"));
      EXPECT_EQ(st, 0);
      std::string out = read_file(dir.file("out"));
      bool load_arms = std::string(c.mode) == "72";
      std::string want = P + P + (load_arms ? "" : P) + "\nHardware watch needs a user-space address: " + a + P;
      EXPECT_EQ(out.substr(0, want.size()), want) << a << " " << c.commands << out;
      EXPECT_EQ(count_of(out, "Hardware watch"), 1) << out;
      EXPECT_EQ(mode_of(out), "S") << out;
      // LOAD of mode H keeps the slots as they were; LOAD of mode S took the address.
      EXPECT_NE(out.find(watching(load_arms ? Z : a)), std::string::npos) << out;
      EXPECT_NE(out.find("level = 5"), std::string::npos) << out;
    }
}

// ===== The status file =====

// SAVE stores mode H as 72; LOAD of that file arms the slots again.
TEST(HardwareWatch, StatusFileStoresAndArmsModeH) {
  SKIP_WITHOUT_WATCHPOINTS();
  scratch_dir dir;
  host h("func", dir.path());
  const std::string A = h.watched;
  h.type("WATCH 1 " + A);
  EXPECT_EQ(h.type("WATMD H"), P);
  EXPECT_EQ(h.type("SAVE s.dat"), P);
  std::vector<std::string> lines;
  std::stringstream in(read_file(dir.file("s.dat")));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[5], "72");
  EXPECT_EQ(h.type("WATMD O"), P);
  EXPECT_EQ(h.type("LOAD s.dat"), P);
  EXPECT_EQ(mode_of(h.type("STAT")), "H");
  EXPECT_NE(h.type("GO").find("\nWATCH:  " + A + " old = 0, new = 2a"), std::string::npos);
  h.s->send("GO");
  EXPECT_EQ(h.s->finish(), 0);
}

// Three slots armed, then armed again (WATMD H once more, LOAD of a file
// with mode H): the old events and the new ones of three slots would need
// six debug registers of a thread's four, so the old ones give way.
TEST(HardwareWatch, ThreeSlotsArmedAgainWhileArmed) {
  SKIP_WITHOUT_WATCHPOINTS();
  scratch_dir dir;
  host h("func", dir.path());
  const std::string A = h.watched;
  for (const char *n : {"1", "2", "3"}) h.type(std::string("WATCH ") + n + " " + A);
  EXPECT_EQ(h.type("WATMD H"), P);
  EXPECT_EQ(h.type("WATMD H"), P);
  EXPECT_EQ(h.type("SAVE s.dat"), P);
  EXPECT_EQ(h.type("LOAD s.dat"), P);
  std::string stat = h.type("STAT");
  EXPECT_EQ(mode_of(stat), "H");
  EXPECT_NE(stat.find(watching(A, A, A)), std::string::npos) << stat;
  EXPECT_EQ(h.type("WATMD O"), P);
  h.s->send("GO");
  EXPECT_EQ(h.s->finish(), 0);
}

}  // namespace
