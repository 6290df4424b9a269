// SPDX-License-Identifier: MIT
// fork_test.cpp -- real forks and cancels around the monitor, in fork_host:
// 200 children of a host whose threads record, a child forked while another
// thread holds the prompt, a child of a host with a socket console, and a
// thread cancelled while it waits at a checkpoint.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <string>

#include "harness.h"
#include "text.h"

namespace {

long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void pause_ms(int ms) {
  timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// The text of a note of the host's (fork_host.cpp), once it is there; "" and
// a failure when it does not come within timeout_s.
std::string wait_note(const scratch_dir &dir, const std::string &name, int timeout_s = 20) {
  for (long end = now_ms() + timeout_s * 1000L; now_ms() < end; pause_ms(2))
    if (file_exists(dir.file(name))) return read_file(dir.file(name));
  ADD_FAILURE() << "no note \"" << name << "\" within " << timeout_s << " s";
  return "";
}

// The lines "\n* TID NAME LABEL" and "\n  TID NAME LABEL" of a THREADS answer,
// as "* NAME LABEL" and "  NAME LABEL"; the ids into *tids when given.
std::vector<std::string> threads_listed(const std::string &answer, std::vector<int> *tids = nullptr) {
  static const std::regex line("\n([* ]) ([0-9]+) (\\S+) (\\S+)");
  std::vector<std::string> listed;
  for (std::sregex_iterator it(answer.begin(), answer.end(), line), end; it != end; ++it) {
    listed.push_back((*it)[1].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
    if (tids) tids->push_back(std::stoi((*it)[2]));
  }
  return listed;
}

// ===== Fork =====

TEST(Fork, TwoHundredChildrenOfAHostWhoseThreadsRecordAndLoadEachPassACheckpointAndEnd) {
  scratch_dir dir;
  setenv("FORK_HOST_CASE", "storm", 1);
  // The records go into the ring, so that the threads take the lock often.
  run_result r = run_program(FORK_HOST_PATH, "TRCMD R\nGO\n", dir.path(), 300);
  EXPECT_EQ(r.status, 0);
  // Every child gone within 1 s of its fork (a bound that only a hang misses).
  EXPECT_EQ(r.out, P + P + "\nforks 200 hung 0 failed 0");
}

TEST(Fork, AChildForkedWhileAnotherThreadHoldsThePromptPassesItsCheckpoint) {
  scratch_dir dir;
  setenv("FORK_HOST_CASE", "prompt", 1);
  session s(FORK_HOST_PATH, dir.path());
  EXPECT_EQ(s.until_prompt(), P);
  s.send("STOP 1 hold");
  EXPECT_EQ(s.until_prompt(), "\nSTOPS AT:\n 1 hold" + P);
  s.send("GO");
  EXPECT_EQ(s.until_prompt(), "\nSTOPPED AT hold" + P);
  std::size_t mark = s.transcript().size();
  write_file(dir.file("fork"), "");
  EXPECT_EQ(wait_note(dir, "forked"), "child gone, status 0");
  // The child's record came before its end; the parent's prompt goes on.
  s.send("THREADS");
  s.until_prompt();
  std::string since = s.transcript().substr(mark);
  EXPECT_TRUE(std::regex_match(since, std::regex("\nchild in the child\nTHREADS:\n\\* [0-9]+ holder hold" + P)))
      << since;
  s.send("STAT");
  EXPECT_EQ(s.until_prompt(),
            "\nSTOPPED AT: hold  skip count =0\nSTOPS AT:\n 1 hold\nTRACES AT:\n 1 *"
            "\nNOW WATCHING: 1=0000000000000000 2=0000000000000000 3=0000000000000000"
            "\nMODES: watch = O, stack check = O, trace = C"
            "\nTRACE CONTROLS: gran = 1, skip = 0, level = 0" + P);
  s.send("GO");
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(s.transcript().substr(s.transcript().size() - 5), "\ndone");
}

// A connection to the host's socket console.
class operator_peer {
 public:
  explicit operator_peer(const std::string &path) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    for (long end = now_ms() + 30000; now_ms() < end; pause_ms(5)) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return;
      close(fd_);
      fd_ = -1;
    }
    ADD_FAILURE() << "cannot connect to " << path;
  }
  ~operator_peer() {
    if (fd_ >= 0) close(fd_);
  }
  operator_peer(const operator_peer &) = delete;
  operator_peer &operator=(const operator_peer &) = delete;

  void send(const std::string &line) {
    std::string text = line + "\n";
    if (fd_ < 0) return;
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Everything up to the next prompt (with it).
  std::string until_prompt(int timeout_s = 20) {
    std::string text;
    char c;
    for (long end = now_ms() + timeout_s * 1000L; fd_ >= 0 && now_ms() < end;) {
      if (text.size() >= P.size() && text.compare(text.size() - P.size(), P.size(), P) == 0) return text;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(fd_, &c, 1) != 1) break;
      text += c;
    }
    ADD_FAILURE() << "no prompt on the socket; got: " << text;
    return text;
  }
  // What the connection holds now, without waiting.
  std::string pending() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int fd_ = -1;
};

// The inode numbers of the sockets that process pid holds.
std::set<std::string> sockets_of(int pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (!d) return inodes;
  while (dirent *e = readdir(d)) {
    char target[256];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, "socket:", 7) == 0) inodes.insert(target);
  }
  closedir(d);
  return inodes;
}

TEST(Fork, AChildOfAHostWithASocketConsoleHasNoConsoleAndLeavesTheParentsAlone) {
  scratch_dir dir;
  std::string sock = dir.file("console");
  std::fflush(nullptr);
  pid_t host = fork();
  if (host == 0) {
    int out = open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (out < 0 || null < 0 || chdir(dir.path().c_str()) != 0) _exit(126);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    setenv("FORK_HOST_CASE", "socket", 1);
    setenv("DBG_CONSOLE", ("unix:" + sock).c_str(), 1);
    unsetenv("DBG_COMMANDS");
    // LeakSanitizer's check at the child's exit() finds the parent's threads
    // listed and says so on standard error: the leak check is left to the
    // other tests.
    const char *asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    execl(FORK_HOST_PATH, FORK_HOST_PATH, static_cast<char *>(nullptr));
    _exit(127);
  }
  int child = 0;
  {
    operator_peer op(sock);
    EXPECT_EQ(op.until_prompt(), "\nSTOPPED AT tick" + P);
    op.send("STOP 1 child");
    EXPECT_EQ(op.until_prompt(), "\nSTOPS AT:\n 1 child" + P);
    op.send("STOP 2 after");
    EXPECT_EQ(op.until_prompt(), "\nSTOPS AT:\n 1 child\n 2 after" + P);
    op.send("TRCMD F child.txt");
    EXPECT_EQ(op.until_prompt(), P);
    op.send("STAMP I");  // the child's record names the child's own thread
    EXPECT_EQ(op.until_prompt(), P);
    op.send("GO");
    write_file(dir.file("fork"), "");
    child = std::atoi(wait_note(dir, "forked").c_str());
    // The child's checkpoint is a stop point: its prompt, with no console, is GO.
    EXPECT_EQ(wait_note(dir, "returned"), std::to_string(child));
    // Nothing of the child's reached the operator, and the child holds
    // neither the listening socket nor the operator's connection.
    EXPECT_EQ(op.pending(), "");
    std::set<std::string> parents = sockets_of(host), childs = sockets_of(child);
    EXPECT_EQ(parents.size(), 2u);  // the listening socket and the operator's connection
    for (const std::string &s : childs) EXPECT_EQ(parents.count(s), 0u) << s << " is in the child too";
    write_file(dir.file("release"), "");
    EXPECT_EQ(wait_note(dir, "reaped"), "0");
    // The child's exit left the parent's socket file, and the parent's
    // operator is still served.
    struct stat st;
    EXPECT_TRUE(lstat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
    EXPECT_EQ(op.until_prompt(), "\nSTOPPED AT after" + P);
    op.send("THREADS");
    std::vector<std::string> listed = threads_listed(op.until_prompt());
    EXPECT_EQ(listed, std::vector<std::string>{"* fork_host after"});
    op.send("GO");
  }
  int st = 0;
  for (long end = now_ms() + 20000; waitpid(host, &st, WNOHANG) == 0;) {
    if (now_ms() > end) {
      ADD_FAILURE() << "the host did not end";
      kill(host, SIGKILL);
      if (child > 0) kill(child, SIGKILL);
      waitpid(host, &st, 0);
      break;
    }
    pause_ms(5);
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(dir.file("out.txt"));
  // The child's record is in the trace file all the same.
  EXPECT_EQ(read_file(dir.file("child.txt")),
            "\n[" + std::to_string(child) + "] child pid " + std::to_string(child));
  EXPECT_EQ(read_file(dir.file("out.txt")), "");
}

// ===== Cancel =====

TEST(Cancel, AThreadCancelledWhileItWaitsAtACheckpointLeavesTheMonitorWhole) {
  scratch_dir dir;
  setenv("FORK_HOST_CASE", "cancel", 1);
  session s(FORK_HOST_PATH, dir.path());
  EXPECT_EQ(s.until_prompt(), P);
  s.send("STOP 1 hold");
  EXPECT_EQ(s.until_prompt(), "\nSTOPS AT:\n 1 hold" + P);
  s.send("STOP 2 more");
  EXPECT_EQ(s.until_prompt(), "\nSTOPS AT:\n 1 hold\n 2 more" + P);
  s.send("GO");
  EXPECT_EQ(s.until_prompt(), "\nSTOPPED AT hold" + P);
  write_file(dir.file("victim"), "");
  std::vector<std::string> listed;
  for (int tries = 0; tries < 500 && listed.size() < 2; tries++) {
    s.send("THREADS");
    listed = threads_listed(s.until_prompt());
    if (listed.size() < 2) pause_ms(10);
  }
  ASSERT_EQ(listed, (std::vector<std::string>{"* holder hold", "  victim wait"}));
  write_file(dir.file("cancel"), "");
  EXPECT_EQ(wait_note(dir, "sent"), "sent");
  // The victim is cancelled once it has left the monitor, after the prompt
  // closes: until then it waits, listed, and the lock is free.
  s.send("THREADS");
  std::vector<int> tids;
  std::string answer = s.until_prompt();
  EXPECT_EQ(threads_listed(answer, &tids), (std::vector<std::string>{"* holder hold", "  victim wait"}));
  ASSERT_EQ(tids.size(), 2u);
  EXPECT_EQ(answer, "\nTHREADS:\n* " + std::to_string(tids[0]) + " holder hold\n  " +
                        std::to_string(tids[1]) + " victim wait" + P);
  s.send("GO");
  EXPECT_EQ(s.until_prompt(), "\nvictim cancelled\nSTOPPED AT more" + P);
  // Four other threads come to the checkpoint; the victim is no longer listed.
  for (int tries = 0; tries < 500; tries++) {
    s.send("THREADS");
    listed = threads_listed(s.until_prompt());
    if (listed.size() == 4) break;
    pause_ms(10);
  }
  ASSERT_EQ(listed.size(), 4u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < listed.size(); i++) {
    EXPECT_EQ(listed[i].substr(0, 2), i == 0 ? "* " : "  ");
    std::smatch m;
    std::string row = listed[i].substr(2);
    EXPECT_TRUE(std::regex_match(row, m, std::regex("(more[0-3]) more"))) << row;
    names.insert(m[1]);
  }
  EXPECT_EQ(names.size(), 4u);
  for (int k = 0; k < 3; k++) {
    s.send("GO");
    EXPECT_EQ(s.until_prompt(), "\nSTOPPED AT more" + P);
  }
  s.send("GO");
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(s.transcript().substr(s.transcript().size() - 5), "\ndone");
}

}  // namespace
