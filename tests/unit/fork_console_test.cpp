// SPDX-License-Identifier: MIT
// fork_console_test.cpp -- a console in every process of a forking server,
// with real forks, sockets and users (prefork_host.cpp): the workers of a
// prefork server and a daemon's child each listed and reached at their own
// id, a child's listener started outside a signal handler and by dbg_init in
// the child, a worker that became nobody reached by root and refused to a
// root without CAP_SYS_PTRACE, and the checks that a client run as root
// makes of what it reaches.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <linux/capability.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "console_helpers.h"
#include "harness.h"

using namespace console_tests;

namespace {

constexpr uid_t nobody_uid = 65534;

std::string text_of(long n) { return std::to_string(n); }

// The name of user uid, as the client shows it.
std::string user_of(uid_t uid) {
  passwd *pw = getpwuid(uid);
  return pw ? pw->pw_name : text_of(uid);
}

// A line of --list: as root, with the user.
std::string listed(pid_t pid, uid_t uid, const std::string &state) {
  std::string user = geteuid() == 0 ? user_of(uid) + " " : "";
  return text_of(pid) + " " + user + "prefork_host " + state + "\n";
}

// The text of a note of the host's, once it is there.
std::string wait_note(const scratch_dir &dir, const std::string &name) {
  for (long end = now_ms() + 30000; now_ms() < end; pause_ms(2))
    if (file_exists(dir.file(name))) return read_file(dir.file(name));
  ADD_FAILURE() << "no note \"" << name << "\"";
  return "";
}

pid_t note_pid(const scratch_dir &dir, const std::string &name) {
  return static_cast<pid_t>(std::atol(wait_note(dir, name).c_str()));
}

bool wait_path(const std::string &path, bool present = true) {
  for (long end = now_ms() + 30000; now_ms() < end; pause_ms(2))
    if (file_exists(path) == present) return true;
  return false;
}

// Waits until process pid has ended (a process that is not our child: it
// may stay a zombie until whoever adopted it reaps it).
bool wait_gone(pid_t pid) {
  for (long end = now_ms() + 30000; now_ms() < end; pause_ms(2)) {
    std::string stat = read_file("/proc/" + text_of(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0))
      return true;
  }
  return false;
}

// prefork_host CASE in dir, its notes there, its sockets at the known place
// with XDG_RUNTIME_DIR=dir; standard error into dir/stderr.
pid_t start_host(const scratch_dir &dir, const std::string &which,
                 const std::vector<std::string> &more_env = {}) {
  std::vector<std::string> env = {"DBG_CONSOLE=unix", "XDG_RUNTIME_DIR=" + dir.path()};
  // A child's listener is a thread started after the fork of a process with
  // threads (the parent's listener), which the thread sanitizer does not
  // follow unless told to.
  const char *tsan = std::getenv("TSAN_OPTIONS");
  env.push_back(std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + " die_after_fork=0");
  // The leak checker at a child's exit would look for the threads of the
  // parent that the fork left behind, and says so on standard error.
  const char *asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "detect_leaks=0");
  env.insert(env.end(), more_env.begin(), more_env.end());
  int null = open("/dev/null", O_RDWR);
  int err = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    exec_with({PREFORK_HOST_PATH, which}, env);
  }
  close(null);
  close(err);
  return pid;
}

// monitor-console run to its end; `no_ptrace`: as root without
// CAP_SYS_PTRACE, dropped from the bounding set before the exec, so that the
// client's effective set lacks it.
run_output run_client(const std::vector<std::string> &args, const scratch_dir &dir,
                      bool no_ptrace = false, const std::string &input = "") {
  std::vector<std::string> argv = {MONITOR_CONSOLE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2], err[2];
  int in[2];
  if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0) return {"", "", -1};
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) ADD_FAILURE();
  close(in[1]);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (no_ptrace && prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0) != 0) _exit(125);
    exec_with(argv, {"XDG_RUNTIME_DIR=" + dir.path()});
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  run_output r;
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  r.status = wait_exit(pid);
  close(out[0]);
  close(err[0]);
  return r;
}

// The lines of -c's answers, by the process id they are prefixed with.
std::map<std::string, std::vector<std::string>> by_pid(const std::string &out) {
  std::map<std::string, std::vector<std::string>> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      ADD_FAILURE() << "no prefix: " << line;
      continue;
    }
    lines[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  return lines;
}

// What -c STAT answers at a stop at label.
std::vector<std::string> stat_lines(const std::string &label) {
  std::vector<std::string> lines;
  std::istringstream in(status_text(label));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  lines.insert(lines.begin(), "STOPPED AT " + label);
  return lines;
}

// The sockets in a folder, by name.
std::vector<std::string> sockets_in(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// This test process's own /tmp (and /run/user, where there is one): an empty
// file system in a mount namespace of its own, which the processes it
// starts share.  Other users' folders of sockets are there, so that what
// root lists and reaches is this test's alone, whatever else runs on the
// machine.  Where the tree of the programs it runs lies under /tmp (a clone
// made there), that tree is bound back in the new /tmp, by way of a bind of
// the old /tmp kept in /dev/shm while the new one is mounted.  Needs root.
class private_tmp {
 public:
  private_tmp() {
    if (geteuid() != 0) {
      why_ = "needs root (other users, and a mount namespace)";
      return;
    }
    if (unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return;
    }
    // The top folder under /tmp of the programs the tests run, if any.
    std::string tree = MONITOR_CONSOLE_PATH;
    if (tree.rfind("/tmp/", 0) == 0) {
      tree = tree.substr(0, tree.find('/', 5));
      char hold[] = "/dev/shm/monitor-tmp-XXXXXX";
      if (!mkdtemp(hold)) {
        why_ = std::string("cannot make a folder in /dev/shm: ") + std::strerror(errno);
        return;
      }
      hold_ = hold;
      if (mount("/tmp", hold, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        why_ = std::string("cannot bind /tmp: ") + std::strerror(errno);
        return;
      }
      held_ = true;
    }
    if (mount("none", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      why_ = std::string("cannot mount a /tmp of its own: ") + std::strerror(errno);
      return;
    }
    tmp_ = true;
    if (held_) {
      std::string from = hold_ + tree.substr(4);
      if (mkdir(tree.c_str(), 0755) != 0 ||
          mount(from.c_str(), tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        why_ = "cannot bind " + tree + " back: " + std::strerror(errno);
        return;
      }
      tree_ = tree;
      umount2(hold_.c_str(), MNT_DETACH);  // the tree's bind stays
      held_ = false;
    }
    ok_ = true;
    struct stat st;
    if (stat("/run/user", &st) == 0 && mount("none", "/run/user", "tmpfs", 0, "mode=0755") == 0)
      run_ = true;
  }
  ~private_tmp() {
    if (run_) umount2("/run/user", MNT_DETACH);
    if (!tree_.empty()) umount2(tree_.c_str(), MNT_DETACH);
    if (tmp_) umount2("/tmp", MNT_DETACH);
    if (held_) umount2(hold_.c_str(), MNT_DETACH);
    if (!hold_.empty()) rmdir(hold_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string &why() const { return why_; }

 private:
  bool ok_ = false, tmp_ = false, run_ = false, held_ = false;
  std::string why_;
  std::string hold_;  // the old /tmp's bind, while the new one is mounted
  std::string tree_;  // the programs' tree, bound back in the new /tmp
};

// ===== Every process of a server =====

TEST(ForkConsole, EveryProcessOfAPreforkServerIsListedAndReachedAtItsOwnId) {
  scratch_dir dir;
  pid_t master = start_host(dir, "prefork");
  std::vector<pid_t> pids = {master};
  for (int i = 0; i < 3; i++) pids.push_back(note_pid(dir, "worker" + text_of(i)));
  ASSERT_EQ(note_pid(dir, "master"), master);
  std::string folder = dir.file("monitor");
  std::vector<std::string> socks;
  for (pid_t pid : pids) {
    socks.push_back(text_of(pid) + ".sock");
    EXPECT_TRUE(wait_path(folder + "/" + socks.back())) << pid;
  }
  std::sort(pids.begin(), pids.end());
  std::sort(socks.begin(), socks.end());
  EXPECT_EQ(sockets_in(folder), socks);
  std::string want;
  for (pid_t pid : pids) want += listed(pid, geteuid(), "running");
  run_output list = run_client({"--list"}, dir);
  EXPECT_EQ(list.out, want);
  EXPECT_EQ(list.status, 0);
  // Each reached at its own socket, by the process itself (the client
  // prefixes the lines with the listener's pid): the master's socket stayed
  // the master's.
  run_output r = run_client({"-c", "STAT", "--all"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::map<std::string, std::vector<std::string>> answers = by_pid(r.out);
  ASSERT_EQ(answers.size(), 4u) << r.out;
  for (pid_t pid : pids)
    EXPECT_EQ(answers[text_of(pid)], stat_lines(pid == master ? "master" : "work")) << pid;
  // A session with one worker.
  {
    pid_t worker = pids[pids[0] == master ? 1 : 0];
    peer op(folder + "/" + text_of(worker) + ".sock");
    EXPECT_EQ(op.until(prompt), "\nSTOPPED AT work" + prompt);
    std::string list = run_client({"--list"}, dir).out;
    EXPECT_NE(list.find(listed(worker, geteuid(), "stopped at work")), std::string::npos) << list;
    op.send("GO\n");
  }
  write_file(dir.file("stop"), "");
  EXPECT_EQ(wait_exit(master), 0);
  // Each process removed its own socket file, and no other.
  EXPECT_EQ(sockets_in(folder), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir.file("stderr")), "");
}

TEST(ForkConsole, ADaemonsChildIsReachedAtItsOwnIdOnceTheParentHasExited) {
  scratch_dir dir;
  pid_t parent = start_host(dir, "daemon");
  pid_t child = note_pid(dir, "daemon");
  EXPECT_EQ(wait_exit(parent), 0);
  std::string folder = dir.file("monitor");
  ASSERT_TRUE(wait_path(folder + "/" + text_of(child) + ".sock"));
  EXPECT_EQ(sockets_in(folder), std::vector<std::string>{text_of(child) + ".sock"});
  EXPECT_EQ(run_client({"--list"}, dir).out, listed(child, geteuid(), "running"));
  run_output r = run_client({"-c", "STAT", text_of(child)}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::map<std::string, std::vector<std::string>> answers = by_pid(r.out);
  EXPECT_EQ(answers[text_of(child)], stat_lines("serve"));
  EXPECT_EQ(answers.size(), 1u);
  write_file(dir.file("stop"), "");
  EXPECT_TRUE(wait_gone(child));
  EXPECT_TRUE(wait_path(folder + "/" + text_of(child) + ".sock", false));
}

// A checkpoint in a signal handler does not start the listener (it would
// start a thread and allocate there); the next one outside it does.
TEST(ForkConsole, AChildStartsListeningAtItsFirstCheckpointOutsideASignalHandler) {
  scratch_dir dir;
  pid_t parent = start_host(dir, "handler");
  pid_t child = note_pid(dir, "handled");
  std::string sock = dir.file("monitor") + "/" + text_of(child) + ".sock";
  pause_ms(100);  // time for a listener that should not be there
  EXPECT_FALSE(file_exists(sock));
  write_file(dir.file("go"), "");
  EXPECT_EQ(note_pid(dir, "passed"), child);
  EXPECT_TRUE(file_exists(sock));
  // The child waits with no checkpoint: its listener answers all the same.
  std::string want = listed(parent, geteuid(), "running") + listed(child, geteuid(), "running");
  if (child < parent) want = listed(child, geteuid(), "running") + listed(parent, geteuid(), "running");
  EXPECT_EQ(run_client({"--list"}, dir).out, want);
  write_file(dir.file("stop"), "");
  EXPECT_EQ(wait_exit(parent), 0);
  EXPECT_EQ(read_file(dir.file("stderr")), "");
}

// dbg_init in a child starts its listener and does nothing else: the
// settings stay the parent's, and DBG_COMMANDS, whose TRCMD F would start
// the trace file afresh, does not run again.
TEST(ForkConsole, DbgInitInAChildStartsItsListenerAndKeepsTheSettings) {
  scratch_dir dir;
  write_file(dir.file("trace.log"), "old");
  pid_t parent = start_host(dir, "init", {"DBG_COMMANDS=TRCMD F trace.log;o"});
  pid_t child = note_pid(dir, "child");
  std::string sock = dir.file("monitor") + "/" + text_of(child) + ".sock";
  EXPECT_TRUE(file_exists(sock));
  std::string list = run_client({"--list"}, dir).out;
  EXPECT_NE(list.find(listed(child, geteuid(), "running")), std::string::npos) << list;
  write_file(dir.file("go"), "");
  EXPECT_EQ(note_pid(dir, "done"), child);
  write_file(dir.file("stop"), "");
  EXPECT_EQ(wait_exit(parent), 0);
  EXPECT_EQ(read_file(dir.file("trace.log")), "\nrec p1\nrec c1\nrec p2");
  EXPECT_EQ(read_file(dir.file("stderr")), "");
}

// ===== Other users =====

TEST(ForkConsole, AWorkerThatBecameNobodyIsReachedByRootAndRefusedWithoutCapSysPtrace) {
  private_tmp tmp;
  if (!tmp.ok()) GTEST_SKIP() << tmp.why();
  scratch_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // the worker finds the file "stop"
  pid_t master = start_host(dir, "nobody");
  pid_t worker = note_pid(dir, "worker");
  // XDG_RUNTIME_DIR (dir) is root's: the worker's folder is /tmp/monitor-65534.
  std::string nobody_folder = "/tmp/monitor-" + text_of(nobody_uid);
  std::string worker_sock = nobody_folder + "/" + text_of(worker) + ".sock";
  ASSERT_TRUE(wait_path(worker_sock));
  ASSERT_TRUE(wait_path(dir.file("monitor") + "/" + text_of(master) + ".sock"));
  struct stat st;
  ASSERT_EQ(lstat(nobody_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody_uid);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(worker_sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody_uid);

  EXPECT_EQ(run_client({"--list"}, dir).out,
            master < worker
                ? listed(master, 0, "running") + listed(worker, nobody_uid, "running")
                : listed(worker, nobody_uid, "running") + listed(master, 0, "running"));
  // Reached by its id, though it is not in root's folder.
  run_output r = run_client({"-c", "STAT", text_of(worker)}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(by_pid(r.out)[text_of(worker)], stat_lines("work"));
  // --all is root's own processes; --all-users every one listed.
  r = run_client({"-c", "STAT", "--all"}, dir);
  EXPECT_EQ(r.status, 0);
  std::map<std::string, std::vector<std::string>> answers = by_pid(r.out);
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[text_of(master)], stat_lines("master"));
  r = run_client({"-c", "STAT", "--all-users"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  answers = by_pid(r.out);
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[text_of(master)], stat_lines("master"));
  EXPECT_EQ(answers[text_of(worker)], stat_lines("work"));

  // Root without CAP_SYS_PTRACE: the worker takes nothing from it; root's
  // own master still does.
  r = run_client({"-c", "STAT", text_of(worker)}, dir, true);
  if (r.status == 125) GTEST_SKIP() << "cannot drop CAP_SYS_PTRACE";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, text_of(worker) + ": refused: the program runs as another user\n");
  r = run_client({"-c", "STAT", text_of(master)}, dir, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(by_pid(r.out)[text_of(master)], stat_lines("master"));
  r = run_client({"--list"}, dir, true);
  EXPECT_NE(r.out.find(text_of(worker) + " nobody "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" not answering\n"), std::string::npos) << r.out;

  write_file(dir.file("stop"), "");
  EXPECT_EQ(wait_exit(master), 0);
  EXPECT_TRUE(wait_path(worker_sock, false));
}

// A process's runtime folder that is another user's is not its own: root
// with the XDG_RUNTIME_DIR of nobody listens in /tmp/monitor-0.
TEST(ForkConsole, ARuntimeFolderOfAnotherUserIsNotUsed) {
  private_tmp tmp;
  if (!tmp.ok()) GTEST_SKIP() << tmp.why();
  scratch_dir dir;
  ASSERT_EQ(chown(dir.path().c_str(), nobody_uid, nobody_uid), 0);
  pid_t parent = start_host(dir, "daemon");
  pid_t child = note_pid(dir, "daemon");
  EXPECT_EQ(wait_exit(parent), 0);
  std::string sock = "/tmp/monitor-0/" + text_of(child) + ".sock";
  EXPECT_TRUE(wait_path(sock));
  EXPECT_FALSE(file_exists(dir.file("monitor")));
  // The client, with the same XDG_RUNTIME_DIR, looks there too.
  run_output r = run_client({"-c", "STAT", text_of(child)}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(by_pid(r.out)[text_of(child)], stat_lines("serve"));
  write_file(dir.file("stop"), "");
  EXPECT_TRUE(wait_path(sock, false));
}

// ===== A client run as root =====

// A socket of this test's own, listening, at path (owned by uid), that
// takes no connection: a listener in the place of another.
class fake_listener {
 public:
  fake_listener(const std::string &path, uid_t uid) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(listen(fd_, 8), 0);
    EXPECT_EQ(chown(path.c_str(), uid, uid), 0);
  }
  ~fake_listener() { close(fd_); }

 private:
  int fd_ = -1;
};

std::string exe_name(pid_t pid) {
  char target[256];
  ssize_t n = readlink(("/proc/" + text_of(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return "?";
  target[n] = '\0';
  const char *slash = std::strrchr(target, '/');
  return slash ? slash + 1 : target;
}

TEST(RootClient, ReachesNoListenerButTheFoldersUserAtItsOwnId) {
  private_tmp tmp;
  if (!tmp.ok()) GTEST_SKIP() << tmp.why();
  scratch_dir dir;
  std::string own = dir.file("monitor"), nobodys = "/tmp/monitor-" + text_of(nobody_uid);
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(nobodys.c_str(), 0700), 0);
  ASSERT_EQ(chown(nobodys.c_str(), nobody_uid, nobody_uid), 0);
  std::string me = text_of(getpid());
  struct fake_case {
    const char *name;
    std::string path;  // the socket
    uid_t uid;         // its owner
    std::string target, why;
  };
  const fake_case cases[] = {
      {"another process's id in root's folder", own + "/1.sock", 0, "1",
       "refused: the listener is process " + me + ", not the socket's"},
      {"root's listener in nobody's folder", nobodys + "/" + me + ".sock", nobody_uid, me,
       "refused: the listener, of user 0, does not own the folder"},
  };
  for (const fake_case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_listener fake(c.path, c.uid);
    run_output r = run_client({c.target}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "monitor-console: " + c.path + ": " + c.why + "\n");
    r = run_client({"-c", "STAT", c.target}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.target + ": " + c.why + "\n");
    r = run_client({"--list"}, dir);
    pid_t pid = static_cast<pid_t>(std::atol(c.target.c_str()));
    EXPECT_EQ(r.out, c.target + " " + user_of(c.uid) + " " + exe_name(pid) + " " + c.why + "\n");
    unlink(c.path.c_str());
  }
}

// What a program sends is printed with its control characters (but the
// line ends and tabs) as '?': in a session, in the answers of -c, in --list.
TEST(RootClient, ShowsTheProgramsControlCharactersAsQuestionMarks) {
  if (geteuid() != 0) GTEST_SKIP() << "the client replaces them when it runs as root";
  scratch_dir dir;
  pid_t parent = start_host(dir, "daemon");
  pid_t child = note_pid(dir, "daemon");
  EXPECT_EQ(wait_exit(parent), 0);
  ASSERT_TRUE(wait_path(dir.file("monitor") + "/" + text_of(child) + ".sock"));
  const std::string pattern = "a\x1b[2Jb\x7f" "c";
  run_output r = run_client({"-c", "TRACE 1 " + pattern, text_of(child)}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(by_pid(r.out)[text_of(child)],
            (std::vector<std::string>{"STOPPED AT serve", "TRACES AT:", " 1 a?[2Jb?c"}));
  r = run_client({text_of(child)}, dir, false, "TRACE 2 x\x1by\nGO\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nSTOPPED AT serve" + prompt + "\nTRACES AT:\n 1 a?[2Jb?c\n 2 x?y" + prompt);
  write_file(dir.file("stop"), "");
  EXPECT_TRUE(wait_gone(child));
}

}  // namespace
