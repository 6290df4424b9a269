// SPDX-License-Identifier: MIT
// nonstop_test.cpp -- non-stop sessions with real hosts and sockets: commands
// run while the program runs and hold no thread (the monitor's count of
// waits at the all-stop does not move), a program that sleeps with no
// checkpoint answers and sleeps on, BT of threads that sleep and spin, a
// stop in a connected session becomes its prompt, the one-operator rule,
// questions, the break-in, and a client facing a monitor without such
// sessions.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "console_helpers.h"
#include "harness.h"
#include "json_check.h"
#include "socket_place.h"

using namespace console_tests;

namespace {

run_output run_client(const std::vector<std::string> &args, const std::vector<std::string> &env) {
  std::vector<std::string> argv = {MONITOR_CONSOLE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_on(argv, env, open("/dev/null", O_RDONLY));
}

bool wait_for(const std::function<bool()> &done) {
  long end = now_ms() + 30000;
  while (!done() && now_ms() < end) pause_ms(2);
  return done();
}

// A nonstop_host with its socket at the known place in dir, its standard
// output in dir/NAME.out.
class host {
 public:
  host(const scratch_dir &dir, const std::vector<std::string> &args, const std::string &name,
       const std::vector<std::string> &more_env = {})
      : out(dir.file(name + ".out")) {
    int null = open("/dev/null", O_RDWR);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = {NONSTOP_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"DBG_CONSOLE=unix", "XDG_RUNTIME_DIR=" + dir.path()};
    env.insert(env.end(), more_env.begin(), more_env.end());
    pid = spawn(argv, env, null, o, 2);
    close(null);
    close(o);
    sock = dir.file("monitor/" + std::to_string(pid) + ".sock");
    EXPECT_TRUE(wait_for([&] { return file_exists(sock); })) << sock;
    if (args[0] == "tick") {
      EXPECT_TRUE(wait_for([&] { return output() == "ready\n"; }));
    }
  }
  ~host() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait_exit(pid);
    }
  }
  int finish() {
    int status = wait_exit(pid);
    pid = -1;
    return status;
  }
  std::string output() const { return read_file(out); }
  std::string out, sock;
  pid_t pid = -1;
};

// A connection from a request address that asked for `request` (a
// non-stop session, by default), read as console_tests::peer reads.
class session_peer {
 public:
  explicit session_peer(const std::string &path, const std::string &request = "nonstop") {
    fd_ = monitor::request_socket();
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect to " << path;
      return;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    send(request + "\n");
  }
  ~session_peer() {
    if (fd_ >= 0) close(fd_);
  }
  void send(const std::string &text) {
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      ADD_FAILURE() << "cannot send " << text;
  }
  std::string until(const std::string &end) { return read_up_to(fd_, buffered_, end, 30, nullptr); }
  std::string rest() {
    std::string text = buffered_ + drain(fd_);
    buffered_.clear();
    return text;
  }
  void end_input() { shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  std::string buffered_;
};

// The lines of a -c answer that belong to process pid, without the prefix.
std::vector<std::string> lines_of(const std::string &text, pid_t pid) {
  std::vector<std::string> lines;
  std::string p = std::to_string(pid) + ": ";
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(p, 0) == 0) lines.push_back(line.substr(p.size()));
  return lines;
}

// The answer lines of a non-stop run of `commands` in host h (the client
// exits 0).
std::vector<std::string> ask_host(const host &h, const std::vector<std::string> &env,
                                  const std::string &commands) {
  run_output r = run_client({"-n", "-c", commands, std::to_string(h.pid)}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  return lines_of(r.out, h.pid);
}

std::string joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const std::string &l : lines) s += l + "\n";
  return s;
}

unsigned long waits_of(const std::string &out) {
  std::size_t at = out.find("waits ");
  return at == std::string::npos ? 999999 : std::stoul(out.substr(at + 6));
}

const std::string zero(2 * sizeof(void *), '0');

// --list run as root names each process's user too.
std::string user_field() {
  if (geteuid() != 0) return "";
  const passwd *pw = getpwuid(0);
  return std::string(" ") + (pw ? pw->pw_name : "0");
}

TEST(NonStop, CommandsRunWhileTheProgramRunsAndHoldNoThread) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::string end = dir.file("end"), trace = dir.file("trace.txt");
  host h(dir, {"tick", end}, "tick");
  run_output r = run_client(
      {"-n", "-c", "TRCMD F " + trace + ";TRACE 2 net*;LEVEL 3;STAT", std::to_string(h.pid)}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(joined(lines_of(r.out, h.pid)),
            "RUNNING\nTRACES AT:\n 1 *\n 2 net*\n"
            "RUNNING  skip count =0\nSTOPS AT:\nTRACES AT:\n 1 *\n 2 net*\n"
            "NOW WATCHING: 1=" + zero + " 2=" + zero + " 3=" + zero + "\n"
            "MODES: watch = O, stack check = O, trace = F\n"
            "TRACE CONTROLS: gran = 1, skip = 0, level = 3\n");
  EXPECT_EQ(r.out.find("STOPPED AT"), std::string::npos) << r.out;
  // The settings hold from the next checkpoint on: both labels' records come.
  EXPECT_TRUE(wait_for([&] {
    std::string t = read_file(trace);
    return t.find("\nnet_rx rx ") != std::string::npos && t.find("\ndisk block ") != std::string::npos;
  }));
  // The listing of the threads: each with what it does, the monitor's own
  // threads left out; STACK has no stopped function to walk from.
  r = run_client({"-n", "-c", "THREADS;STACK;SSKIP 3;GRAN 2;STAT", std::to_string(h.pid)}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out, h.pid);
  ASSERT_GE(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "RUNNING");
  EXPECT_EQ(lines[1], "THREADS:");
  std::map<std::string, std::string> doing;  // name -> what
  std::size_t i = 2;
  for (; i < lines.size() && lines[i].rfind("  ", 0) == 0; i++) {
    std::istringstream in(lines[i]);
    std::string tid, name, what;
    in >> tid >> name;
    std::getline(in, what);
    doing[name] = what.substr(1);
  }
  EXPECT_EQ(doing.size(), 3u) << r.out;  // main, sleeper, spinner: no dbg-console
  EXPECT_TRUE(doing["sleeper"] == "clock_nanosleep" || doing["sleeper"] == "nanosleep")
      << doing["sleeper"];
  EXPECT_EQ(doing["spinner"], "running");
  EXPECT_EQ(doing.count("dbg-console"), 0u);
  ASSERT_LT(i, lines.size());
  EXPECT_EQ(lines[i], "Not while running: STACK");
  EXPECT_EQ(lines.back(), "TRACE CONTROLS: gran = 2, skip = 0, level = 3");
  EXPECT_NE(r.out.find(": RUNNING  skip count =3\n"), std::string::npos) << r.out;
  write_file(end, "");
  EXPECT_EQ(h.finish(), 0);
  // Nobody was held at the all-stop at any time.
  EXPECT_EQ(waits_of(h.output()), 0u) << h.output();
}

TEST(NonStop, AProgramAsleepWithNoCheckpointAnswersAndSleepsOn) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  host h(dir, {"sleep", "2"}, "sleep");
  ASSERT_TRUE(wait_for([&] { return h.output() == "sleeping\n"; }));
  run_output r = run_client({"-n", "-c", "STAT", std::to_string(h.pid)}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out, h.pid);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[1], "RUNNING  skip count =0");
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(h.output(), "sleeping\nleft 0\n");  // its sleep was not cut short
}

TEST(NonStop, BtShowsEveryThreadWhereItSleepsOrSpins) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::string end = dir.file("end");
  host h(dir, {"tick", end}, "tick");
  // A thread that the scheduler leaves off every processor for the 200 ms
  // that BT waits is "no answer": on a loaded machine the spinner can be,
  // so BT * is asked again (a few times at most) until every thread answers.
  run_output r;
  std::string text;
  for (int attempt = 0; attempt < 5; attempt++) {
    r = run_client({"-n", "-c", "BT *", std::to_string(h.pid)}, env);
    text = joined(lines_of(r.out, h.pid));
    if (text.find("no answer") == std::string::npos) break;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  // Each thread's line, then its frames: the sleeper's name the function
  // that sleeps, the spinner's the function that spins.
  std::regex sleeper("THREAD [0-9]+ sleeper \\(running\\)\n(#[0-9]+ [^\n]*\n)*#[0-9]+ [0-9A-F]+ in sleeping_here");
  std::regex spinner("THREAD [0-9]+ spinner \\(running\\)\n(#[0-9]+ [^\n]*\n)*#[0-9]+ [0-9A-F]+ in spinning_here");
  std::regex main_thread("THREAD " + std::to_string(h.pid) + " nonstop_host \\(running\\)\n#");
  EXPECT_TRUE(std::regex_search(text, sleeper)) << text;
  EXPECT_TRUE(std::regex_search(text, spinner)) << text;
  EXPECT_TRUE(std::regex_search(text, main_thread)) << text;
  EXPECT_EQ(text.find("dbg-console"), std::string::npos);
  EXPECT_EQ(text.find("no answer"), std::string::npos);
  // BT n: that thread alone; BT: the main thread.
  r = run_client({"-n", "-c", "BT " + std::to_string(h.pid) + ";BT 1", std::to_string(h.pid)}, env);
  text = joined(lines_of(r.out, h.pid));
  EXPECT_TRUE(std::regex_search(text, std::regex("^RUNNING\n#0 [0-9A-F]+ in "))) << text;
  EXPECT_NE(text.find("\nNo thread 1\n"), std::string::npos) << text;
  write_file(end, "");
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(waits_of(h.output()), 0u) << h.output();
}

TEST(NonStop, BtSaysSoWhenTheProgramTookTheSignal) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::string end = dir.file("end");
  // The signal is the host's SIGUSR1, which the monitor leaves alone: the
  // waiting threads are shown all the same.
  host h(dir, {"tick", end}, "tick", {"DBG_BT_SIGNAL=SIGUSR1", "NONSTOP_HOST_OWN=SIGUSR1"});
  run_output r = run_client({"-n", "-c", "BT *", std::to_string(h.pid)}, env);
  std::string text = joined(lines_of(r.out, h.pid));
  EXPECT_TRUE(std::regex_search(text, std::regex("THREAD [0-9]+ sleeper \\(running\\)\n#"))) << text;
  EXPECT_EQ(text.find("spinner"), std::string::npos) << text;
  EXPECT_NE(text.find("\nBT of running threads unavailable: the program took SIGUSR1\n"),
            std::string::npos)
      << text;
  write_file(end, "");
  EXPECT_EQ(h.finish(), 0);
}

TEST(NonStop, AStopInAConnectedSessionBecomesItsPrompt) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::string end = dir.file("end"), file = dir.file("old.txt");
  host h(dir, {"tick", end}, "tick");
  session_peer s(h.sock);
  EXPECT_EQ(s.until("\nDBG>> "), "\nRUNNING\nDBG>> ");
  // One operator: a second session, or a stopping operator, is refused.
  {
    session_peer second(h.sock);
    EXPECT_EQ(second.rest(), "\nConsole busy\n");
    peer plain(h.sock);
    EXPECT_EQ(plain.rest(), "\nConsole busy\n");
  }
  // A question is asked in the session and answered by its next line.
  write_file(file, "old\n");
  s.send("TRCMD F " + file + "\n");
  EXPECT_EQ(s.until("(o/a/*) "), "\n" + file + " exists! Overwrite ? Append ? None of these ? (o/a/*) ");
  s.send("o\nSTAT\n");
  EXPECT_EQ(s.until("\nDBG>> "), "\nDBG>> ");
  EXPECT_NE(s.until("\nDBG>> ").find("MODES: watch = O, stack check = O, trace = F"),
            std::string::npos);
  EXPECT_EQ(read_file(file), "");
  // A stop pattern set in the session stops the program there.
  s.send("STOP 1 net_rx\n");
  EXPECT_EQ(s.until("\nDBG>> "), "\nSTOPS AT:\n 1 net_rx\nDBG>> ");
  EXPECT_EQ(s.until("\nDBG>> "), "\nSTOPPED AT net_rx\nDBG>> ");
  run_output list = run_client({"--list"}, env);
  EXPECT_EQ(list.out, std::to_string(h.pid) + user_field() + " nonstop_host stopped at net_rx\n");
  // BT * at the stop: the held thread as always, then the ones at no checkpoint.
  s.send("BT *\n");
  std::string bt = s.until("\nDBG>> ");
  EXPECT_TRUE(std::regex_search(
      bt, std::regex("^\nTHREAD " + std::to_string(h.pid) + " net_rx\n#0 [^\n]*\n[\\s\\S]*"
                     "THREAD [0-9]+ sleeper \\(running\\)\n#0 [^\n]*\n[\\s\\S]*"
                     "THREAD [0-9]+ spinner \\(running\\)\n#0 ")))
      << bt;
  s.send("STOP 1 \nSTAT\n");
  s.until("\nDBG>> ");
  EXPECT_NE(s.until("\nDBG>> ").find("\nSTOPPED AT: net_rx  skip count =0\n"), std::string::npos);
  s.send("GO\n");
  EXPECT_EQ(s.until("\nDBG>> "), "\nRUNNING\nDBG>> ");
  // The break-in asked by the session's own process stops the next checkpoint.
  {
    int fd = monitor::request_socket();
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", h.sock.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, "break\n", 6, MSG_NOSIGNAL), 6);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    EXPECT_EQ(drain(fd), "set\n");
    close(fd);
  }
  std::string stop = s.until("\nDBG>> ");
  EXPECT_TRUE(stop == "\nSTOPPED AT net_rx\nDBG>> " || stop == "\nSTOPPED AT disk\nDBG>> ") << stop;
  s.send("GO\n");
  EXPECT_EQ(s.until("\nDBG>> "), "\nRUNNING\nDBG>> ");
  s.send("GO\n");
  EXPECT_EQ(s.rest(), "");  // GO ends the session
  EXPECT_EQ(run_client({"--list"}, env).out,
            std::to_string(h.pid) + user_field() + " nonstop_host running\n");
  write_file(end, "");
  EXPECT_EQ(h.finish(), 0);
}

TEST(NonStop, AStopLeftBehindWaitsForNobody) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::string end = dir.file("end"), trace = dir.file("trace.txt");
  host h(dir, {"tick", end}, "tick");
  run_output r = run_client(
      {"-n", "-c", "TRCMD F " + trace + ";LEVEL 3;STOP 1 net_rx", std::to_string(h.pid)}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  // With nobody connected, every stop is GO: the records go on.
  std::size_t before = 0;
  ASSERT_TRUE(wait_for([&] { return (before = read_file(trace).size()) > 0; }));
  EXPECT_TRUE(wait_for([&] { return read_file(trace).size() > before + 1000; }));
  write_file(end, "");
  EXPECT_EQ(h.finish(), 0);
}

TEST(NonStop, RecordsComeBetweenAnswersAndQuitSwitchesOff) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::string end = dir.file("end");
  host h(dir, {"tick", end}, "tick");
  session_peer s(h.sock);
  EXPECT_EQ(s.until("\nDBG>> "), "\nRUNNING\nDBG>> ");
  s.send("LEVEL 1\n");
  EXPECT_EQ(s.until("\nDBG>> "), "\nDBG>> ");
  // Records while the operator waits, each batch followed by the prompt again.
  std::string batch = s.until("\nDBG>> ");
  EXPECT_TRUE(std::regex_match(batch, std::regex("(\n(net_rx rx|disk block) [0-9]+)+\nDBG>> ")))
      << batch;
  // An answer is never cut by a record.
  for (int i = 0; i < 20; i++) {
    s.send("STAT\n");
    std::string text = s.until("level = 1\nDBG>> ");
    std::size_t at = text.find("\nRUNNING  skip count =0\n");
    ASSERT_NE(at, std::string::npos) << text;
    std::string answer = text.substr(at);
    EXPECT_EQ(answer.find(" rx "), std::string::npos) << answer;
    EXPECT_EQ(answer.find(" block "), std::string::npos) << answer;
  }
  // QUIT switches the monitor off and ends the session; the program runs on.
  s.send("QUIT\n");
  std::string rest = s.rest();
  EXPECT_EQ(rest.find("DBG>> \nRUNNING"), std::string::npos);
  run_output r = run_client({"-n", "-c", "STAT", std::to_string(h.pid)}, env);
  EXPECT_EQ(lines_of(r.out, h.pid).back(), "TRACE CONTROLS: gran = 1, skip = 0, level = 0");
  write_file(end, "");
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(waits_of(h.output()), 0u) << h.output();
}

// TSKIP and GRAN of a non-stop session reach the records that trace mode R
// keeps without the lock: from the next trace point on nothing is kept
// while the skip count runs down (STAT shows it moving), and GRAN then
// keeps one record in every n.
TEST(NonStop, TraceSkipAndGranularityReachRecordsKeptWithoutTheLock) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::string end = dir.file("end");
  host h(dir, {"tick", end}, "tick");
  auto ask = [&](const std::string &commands) { return ask_host(h, env, commands); };
  auto skip_now = [&] {
    std::vector<std::string> lines = ask("STAT");
    static const std::regex controls("TRACE CONTROLS: gran = [0-9]+, skip = (-?[0-9]+), level = 3");
    std::smatch m;
    if (lines.empty() || !std::regex_match(lines.back(), m, controls)) return -1;
    return std::stoi(m[1]);
  };
  ask("RING 4096;TRCMD R;LEVEL 3");
  // Records are kept (without the lock, after the first) before the skip is set.
  EXPECT_TRUE(wait_for([&] { return ask("RING").size() > 20; }));
  ask("TSKIP 32000");
  std::vector<std::string> kept = ask("RING");
  // The skip count runs down with the trace points (two a millisecond), and
  // no record is kept meanwhile.
  EXPECT_TRUE(wait_for([&] {
    int skip = skip_now();
    return skip >= 0 && skip < 31900;
  }));
  EXPECT_EQ(ask("RING"), kept);
  // Every 50th trace point from here on: records again, each 50 points apart.
  ask("GRAN 50;TSKIP 0");
  EXPECT_TRUE(wait_for([&] { return ask("RING").size() >= kept.size() + 3; }));
  std::vector<std::string> now = ask("RING");
  std::vector<long> numbers;  // each record's tick, the last ones
  static const std::regex rec("(net_rx rx|disk block) ([0-9]+)");
  for (std::size_t i = kept.size(); i < now.size(); i++) {
    std::smatch m;
    if (std::regex_match(now[i], m, rec)) numbers.push_back(std::stol(m[2]) * 2 + (m[1] == "disk block"));
  }
  ASSERT_GE(numbers.size(), 3u);
  for (std::size_t i = 1; i < numbers.size(); i++) EXPECT_EQ(numbers[i] - numbers[i - 1], 50);
  write_file(end, "");
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(waits_of(h.output()), 0u) << h.output();
}

// A thread keeps its records of trace mode R in its own lane while the
// settings stand; a non-stop command that changes them takes effect at
// its very next checkpoint: from the answer to LEVEL 1 on, no record of
// net_rx (level 2) is kept, and disk's (level 1) go on.
TEST(NonStop, EveryRecordAfterAnAnswerFollowsTheNewSettings) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::string end = dir.file("end");
  host h(dir, {"tick", end}, "tick");
  auto ask = [&](const std::string &commands) { return ask_host(h, env, commands); };
  // (label, tick) of each record RING lists.
  auto records = [&] {
    std::vector<std::pair<std::string, long>> out;
    static const std::regex rec("(net_rx) rx ([0-9]+)|(disk) block ([0-9]+)");
    for (const std::string &line : ask("RING")) {
      std::smatch m;
      if (!std::regex_match(line, m, rec)) continue;
      if (m[1].matched) out.emplace_back("net_rx", std::stol(m[2]));
      else out.emplace_back("disk", std::stol(m[4]));
    }
    return out;
  };
  auto last_tick = [](const std::vector<std::pair<std::string, long>> &r) {
    return r.empty() ? -1L : r.back().second;
  };
  ask("RING 4096;TRCMD R;LEVEL 3");
  ASSERT_TRUE(wait_for([&] { return records().size() > 40; }));
  std::vector<std::pair<std::string, long>> both = records();
  EXPECT_GT(std::count_if(both.begin(), both.end(), [](auto &r) { return r.first == "net_rx"; }), 10);
  ask("LEVEL 1");
  long from = last_tick(records());
  std::vector<std::pair<std::string, long>> after;
  ASSERT_TRUE(wait_for([&] {
    after = records();
    return last_tick(after) > from + 20;
  }));
  for (const auto &r : after) {
    if (r.second > from) {
      EXPECT_EQ(r.first, "disk") << "tick " << r.second;
    }
  }
  write_file(end, "");
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(waits_of(h.output()), 0u) << h.output();
}

// A monitor without non-stop sessions answers the request otherwise.
TEST(NonStop, TheClientSaysSoWhenTheMonitorHasNoSuchSessions) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  ASSERT_EQ(mkdir(dir.file("monitor").c_str(), 0700), 0);
  // The socket bears the name of the process that listens there (a client
  // run as root checks that), this test's own.
  const long fake_pid = getpid();
  std::string path = dir.file("monitor/" + std::to_string(fake_pid) + ".sock");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  std::atomic<int> asked{0};
  std::thread old_monitor([&] {
    for (int i = 0; i < 3; i++) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[64];
      ssize_t n = read(c, buf, sizeof buf);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == "nonstop\n") asked++;
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == "nonstop quiet\n") asked++;
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == "follow json\n") asked++;
      (void)!write(c, "unknown request\n", 16);
      close(c);
    }
  });
  std::string id = std::to_string(fake_pid);
  run_output r = run_client({"-n", id}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, id + ": this program's monitor has no non-stop sessions\n");
  r = run_client({"-n", "-c", "STAT", id}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, id + ": this program's monitor has no non-stop sessions\n");
  EXPECT_EQ(r.out, "");
  r = run_client({"--follow", "--json", id}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, id + ": this program's monitor has no JSON followers\n");
  EXPECT_EQ(r.out, "");
  old_monitor.join();
  close(fd);
  EXPECT_EQ(asked.load(), 3);
}

}  // namespace

namespace {

// The lines of text, and how many records "(N records not sent)" lines count.
struct followed {
  long records = 0;  // lines "rec record N"
  long not_sent = 0;
  long count_lines = 0;
  bool in_order = true;  // the records' numbers rise
  bool counts_fit = true;  // each count is the gap before the next record got (or after the last)
  long last_record = -1;
  std::string last_line;
};

// (`written` records 0 ... written - 1.)
followed read_followed(const std::string &text, long written) {
  followed f;
  std::istringstream in(text);
  long previous = -1, pending = 0;
  for (std::string line; std::getline(in, line);) {
    f.last_line = line;
    if (line.rfind("rec record ", 0) == 0) {
      long k = std::stol(line.substr(11));
      if (k <= previous) f.in_order = false;
      if (k - previous - 1 != pending) f.counts_fit = false;
      previous = k;
      pending = 0;
      f.records++;
    } else if (line.size() > 1 && line[0] == '(' &&
               line.find(" records not sent)") != std::string::npos) {
      f.not_sent += std::stol(line.substr(1));
      pending += std::stol(line.substr(1));
      f.count_lines++;
    }
  }
  if (written - 1 - previous != pending) f.counts_fit = false;
  f.last_record = previous;
  return f;
}

// The same of JSON lines, read by Python's json module: each record's line
// checked for its fields ("label" "rec", "message" "record N"), and
// {"not_sent": N} lines.
followed read_followed_json(const std::string &file, long written) {
  scratch_dir dir;
  write_file(dir.file("count.py"), R"PY(
import json, sys
records = not_sent = count_lines = pending = 0
in_order = counts_fit = True
previous = -1
last = ''
written = int(sys.argv[2])
for line in open(sys.argv[1], encoding='utf-8'):
    last = line.rstrip('\n')
    o = json.loads(line)
    if list(o.keys()) == ['not_sent']:
        not_sent += o['not_sent']
        pending += o['not_sent']
        count_lines += 1
        continue
    keys = list(o.keys())
    want = ['time', 'mono_ns', 'pid', 'tid', 'thread', 'label', 'level', 'file', 'line', 'func',
            'message', 'args']
    if keys != want or o['label'] != 'rec' or o['level'] != 1 or not o['message'].startswith('record '):
        print('BAD', line, end='')
        sys.exit(1)
    k = int(o['message'][7:])
    if o['args'] != [k]:
        print('BAD args', line, end='')
        sys.exit(1)
    if k <= previous:
        in_order = False
    if k - previous - 1 != pending:
        counts_fit = False
    previous = k
    pending = 0
    records += 1
if written - 1 - previous != pending:
    counts_fit = False
print(records, not_sent, count_lines, 1 if in_order else 0, 1 if counts_fit else 0, previous)
print(last)
)PY");
  std::string cmd = "python3 " + dir.file("count.py") + " '" + file + "' " + std::to_string(written) +
                    " > " + dir.file("out") + " 2>&1";
  followed f;
  int status = std::system(cmd.c_str());
  std::string text = read_file(dir.file("out"));
  EXPECT_EQ(status, 0) << text;
  std::istringstream in(text);
  int order = 0, fit = 0;
  in >> f.records >> f.not_sent >> f.count_lines >> order >> fit >> f.last_record;
  f.in_order = order == 1;
  f.counts_fit = fit == 1;
  in >> std::ws;
  std::getline(in, f.last_line);
  return f;
}

TEST(Follow, AFollowerThatDoesNotReadLosesRecordsCountedAndNeverSlowsTheProgram) {
  struct follow_case {
    bool json;
    const char *count_begins;  // the count line
  };
  const follow_case cases[] = {{false, "("}, {true, "{\"not_sent\": "}};
  for (const follow_case &c : cases) {
    if (c.json && !json_check::have_python()) {
      ADD_FAILURE() << "python3 (the JSON parser of this test) is not installed";
      continue;
    }
    SCOPED_TRACE(c.json ? "--json" : "text");
    scratch_dir dir;
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
    std::string go = dir.file("go"), out = dir.file("follow.out");
    const long written = 200000;
    host h(dir, {"records", std::to_string(written), go}, "records", {"DBG_COMMANDS=LEVEL 1;RING 5"});
    ASSERT_TRUE(wait_for([&] { return h.output() == "ready\n"; }));
    int null = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {MONITOR_CONSOLE_PATH, "--follow", std::to_string(h.pid)};
    if (c.json) args.insert(args.begin() + 2, "--json");
    pid_t client = spawn(args, env, null, o, 2);
    close(null);
    close(o);
    // Once the monitor holds the follower's connection, the follower stops reading.
    ASSERT_TRUE(wait_for([&] { return sockets_of(h.pid) >= 2; }));
    pause_ms(50);
    kill(client, SIGSTOP);
    write_file(go, "");
    EXPECT_EQ(h.finish(), 0);  // the program ends while its follower sleeps
    EXPECT_EQ(h.output(), "ready\ndone\n");
    kill(client, SIGCONT);
    EXPECT_EQ(wait_exit(client), 0);
    followed f = c.json ? read_followed_json(out, written) : read_followed(read_file(out), written);
    EXPECT_GT(f.not_sent, 0);
    EXPECT_TRUE(f.in_order);
    EXPECT_EQ(f.records + f.not_sent, written);
    // Each count comes before the next record the follower got, and is
    // the gap before it; lost last, the count comes at the end.  (Where the
    // listener came only after the program had written everything, the
    // ring's last records are what it got last.)
    EXPECT_TRUE(f.counts_fit);
    if (f.last_record != written - 1)
      EXPECT_EQ(f.last_line.rfind(c.count_begins, 0), 0u) << f.last_line;
    else
      EXPECT_EQ(f.last_line.rfind(c.count_begins, 0), std::string::npos) << f.last_line;
  }
}

// Many threads record at once while a follower reads as fast as it can:
// it gets each thread's records in that thread's order, merged from their
// buffers, and what it got plus what it was told was not sent is every
// record written, in trace modes R and C.
TEST(Follow, EveryThreadsRecordsReachAFollowerInOrderOrAreCounted) {
  for (const char *mode : {"R", "C"}) {
    SCOPED_TRACE(mode);
    scratch_dir dir;
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
    std::string go = dir.file("go"), out = dir.file("follow.out");
    const int threads = 8;
    const long each = 20000;
    host h(dir, {"threads", std::to_string(threads), std::to_string(each), go}, "threads",
           {std::string("DBG_COMMANDS=LEVEL 1;RING 1000;TRCMD ") + mode});
    ASSERT_TRUE(wait_for([&] { return h.output() == "ready\n"; }));
    int null = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t client = spawn({MONITOR_CONSOLE_PATH, "--follow", std::to_string(h.pid)}, env, null, o, 2);
    close(null);
    close(o);
    ASSERT_TRUE(wait_for([&] { return sockets_of(h.pid) >= 2; }));
    pause_ms(50);
    write_file(go, "");
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(h.output(), "ready\ndone\n");
    EXPECT_EQ(wait_exit(client), 0);
    std::istringstream in(read_file(out));
    std::map<long, long> next;  // thread -> its next record's number
    long records = 0, not_sent = 0, bad = 0;
    const std::regex rec("t t([0-9]+) ([0-9]+)");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, rec)) {
        long k = std::stol(m[1]), i = std::stol(m[2]);
        if (next.count(k) && i < next[k] && bad++ < 5) ADD_FAILURE() << "thread " << k << " went back: " << line;
        next[k] = i + 1;
        records++;
      } else if (line.size() > 1 && line[0] == '(' && line.find(" records not sent)") != std::string::npos) {
        not_sent += std::stol(line.substr(1));
      } else if (bad++ < 5) {
        ADD_FAILURE() << "not a whole record: " << line;
      }
    }
    EXPECT_GT(records, 0);
    EXPECT_EQ(records + not_sent, threads * each) << records << " got, " << not_sent << " not sent";
  }
}

// A follower changes nothing that a record does: with one connected,
// records of trace modes R and C are still made without the monitor's
// lock (here while another thread holds it), and the follower gets them
// all from the threads' buffers.
TEST(Follow, RecordsTakeNoLockWhileSomeoneFollows) {
  for (const char *mode : {"R", "C"}) {
    SCOPED_TRACE(mode);
    scratch_dir dir;
    std::string go = dir.file("go");
    const long written = 2000;
    host h(dir, {"held", std::to_string(written), go}, "held",
           {std::string("DBG_COMMANDS=LEVEL 1;RING 4096;TRCMD ") + mode});
    ASSERT_TRUE(wait_for([&] { return h.output() == "ready\n"; }));
    session_peer f(h.sock, "follow");
    ASSERT_TRUE(wait_for([&] { return sockets_of(h.pid) >= 2; }));
    pause_ms(50);  // the listener has taken the follower
    write_file(go, "");
    long records = 0, not_sent = 0;
    for (std::string line; records < written;) {
      line = f.until("\n");
      ASSERT_FALSE(line.empty()) << records;
      if (line.rfind("rec record ", 0) == 0) {
        EXPECT_EQ(std::stol(line.substr(11)), records + not_sent) << line;
        records++;
      } else if (line[0] == '(') {
        not_sent += std::stol(line.substr(1));
      }
      if (records + not_sent == written) break;
    }
    EXPECT_EQ(records + not_sent, written);
    EXPECT_EQ(h.finish(), 0);
    // (Mode C's console is the socket, which has no operator here.)
    EXPECT_EQ(h.output(), "ready\nunheld\ndone\n");
  }
}

// A JSON follower: the ring's records first, then every record, all of
// them JSON lines as trace mode L writes them (the ring keeps the records'
// fields and values), with no record between the two missed or sent twice:
// each label's numbers rise by one, but where {"not_sent": N} says how many
// were lost (a loaded machine may keep the listener away long enough).
TEST(Follow, AJsonFollowerGetsTheRingThenEveryRecordAsAJsonLine) {
  if (!json_check::have_python()) GTEST_SKIP() << "python3 (the JSON parser of this test) is not installed";
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::string end = dir.file("end");
  host h(dir, {"tick", end}, "tick");
  run_output r = run_client({"-n", "-c", "TRCMD R;LEVEL 2;RING 1000", std::to_string(h.pid)}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  pause_ms(100);  // records in the ring before the follower comes
  session_peer f(h.sock, "follow json");
  std::string lines;
  long not_sent = 0;
  const std::string count_begins = "{\"not_sent\": ";
  for (int n = 0; n < 300;) {
    std::string line = f.until("\n");
    ASSERT_FALSE(line.empty());
    if (line.rfind(count_begins, 0) == 0) {
      not_sent += std::stol(line.substr(count_begins.size()));
      continue;
    }
    lines += line;
    n++;
  }
  write_file(dir.file("records.jsonl"), lines);
  json_check::result lr = json_check::check("lines", {dir.file("records.jsonl")}, h.pid);
  ASSERT_EQ(lr.status, 0) << json_check::bad_lines(lr);
  // The host writes "net_rx" i, then "disk" i: their places in that order
  // rise by one from the first line on, but where the count says how many
  // were lost.  So the ring's records and the later ones meet with none
  // missed or sent twice.
  long next = -1, missed = 0;
  const std::regex rec(R"re("label":"(net_rx|disk)".*"message":"(rx|block) ([0-9]+)".*"args":\[([0-9]+)\])re");
  int seen = 0;
  for (const std::string &l : lr.lines) {
    if (l.empty()) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, rec)) << l;
    long i = std::stol(m[3]);
    EXPECT_EQ(std::stol(m[4]), i) << l;
    long place = 2 * i + (m[1] == "disk" ? 1 : 0);
    if (next >= 0) {
      EXPECT_GE(place, next) << l;
      missed += place - next;
    }
    next = place + 1;
    seen++;
  }
  EXPECT_EQ(seen, 300);
  EXPECT_EQ(missed, not_sent);
  write_file(end, "");
  EXPECT_EQ(h.finish(), 0);
}

TEST(Follow, TheRingFirstThenEveryRecordInEveryModeAndAtMostEightFollowers) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::string end = dir.file("end");
  host h(dir, {"tick", end}, "tick");
  // Records in the ring alone (trace mode R), then in the trace file.
  run_output r = run_client({"-n", "-c", "TRCMD R;LEVEL 1;STAMP O", std::to_string(h.pid)}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  pause_ms(20);
  std::vector<std::unique_ptr<session_peer>> f;
  for (int i = 0; i < 8; i++) f.push_back(std::make_unique<session_peer>(h.sock, "follow"));
  // The ninth is refused.
  session_peer ninth(h.sock, "follow");
  EXPECT_EQ(ninth.rest(), "Too many followers\n");
  // The first lines are the ring's records (RING keeps 100 by default... or what it keeps).
  std::string first = f[0]->until("\n");
  EXPECT_TRUE(first.rfind("net_rx rx ", 0) == 0 || first.rfind("disk block ", 0) == 0) << first;
  r = run_client({"-n", "-c", "TRCMD F " + dir.file("t.txt") + ";STAMP I", std::to_string(h.pid)},
                 env);
  ASSERT_EQ(r.status, 0) << r.err;
  // In mode F, stamped with the thread: "[TID] label text", one a line.
  std::string line;
  std::string stamp = "[" + std::to_string(h.pid) + "] ";
  for (int i = 0; i < 100000 && line.rfind(stamp, 0) != 0; i++) line = f[7]->until("\n");
  EXPECT_EQ(line.rfind(stamp, 0), 0u) << line;
  f.clear();  // hung up: places again
  session_peer again(h.sock, "follow");
  EXPECT_NE(again.until("\n"), "Too many followers\n");
  write_file(end, "");
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
