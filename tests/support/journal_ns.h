// SPDX-License-Identifier: MIT
// journal_ns.h -- a real systemd-journald of the test's own, in a private
// mount namespace (a tmpfs on /run/systemd and on /run/log, the test's
// journald.conf bind-mounted over the system's), processes run inside that
// namespace, and the entries read back with journalctl -o json.
#ifndef TESTS_JOURNAL_NS_H
#define TESTS_JOURNAL_NS_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "journal_json.h"

namespace journal_ns {

constexpr const char *journald_path = "/lib/systemd/systemd-journald";
constexpr const char *journalctl_path = "/usr/bin/journalctl";

// Rate limiting off, the journal kept in memory (/run/log/journal), nothing
// read from the kernel or forwarded anywhere.
constexpr const char *journald_conf =
    "[Journal]\n"
    "Storage=volatile\n"
    "RateLimitIntervalSec=0\n"
    "RateLimitBurst=0\n"
    "ReadKMsg=no\n"
    "ForwardToSyslog=no\n"
    "ForwardToKMsg=no\n"
    "ForwardToConsole=no\n"
    "ForwardToWall=no\n"
    "RuntimeMaxUse=256M\n"
    "RuntimeMaxFileSize=64M\n";

// ===== Processes in a mount namespace =====

struct process {
  std::vector<std::string> argv;
  std::vector<std::string> env;   // NAME=VALUE added to the test's environment
  std::string input;              // standard input
  std::string out_path;           // standard output and error, both into this file
  int timeout_s = 60;
};

constexpr const char *nsenter_path = "/usr/bin/nsenter";

// Runs p in the mount namespace at ns_path (/proc/PID/ns/mnt; empty: the
// test's own); the exit value, or 128 + signal number.  nsenter enters the
// namespace: setns needs a process of one thread, which the child of a
// sanitized test may not be.
inline int run_in(const std::string &ns_path, const process &p) {
  std::string in_path = p.out_path + ".in";
  write_file(in_path, p.input);
  std::vector<std::string> args;
  if (!ns_path.empty()) args = {nsenter_path, "--mount=" + ns_path, "--"};
  args.insert(args.end(), p.argv.begin(), p.argv.end());
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    close(in);
    close(out);
    for (const std::string &e : p.env) putenv(const_cast<char *>(e.c_str()));
    execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  time_t deadline = time(nullptr) + p.timeout_s;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      ADD_FAILURE() << p.argv[0] << " ran longer than " << p.timeout_s << " s";
      break;
    }
    usleep(5000);
  }
  unlink(in_path.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A mount namespace of the test's own: tmpfs on /run/systemd and /run/log,
// and, with a journal, the test's journald.conf over the system's and
// systemd-journald running there, listening at /run/systemd/journal/socket.
// When it cannot be made, skip_reason says why (the test skips).
class private_journal {
 public:
  private_journal(const scratch_dir &dir, bool with_journald) : dir_(dir) {
    if (geteuid() != 0) {
      skip_reason_ = "making a mount namespace needs root";
      return;
    }
    if (access(nsenter_path, X_OK) != 0) {
      skip_reason_ = std::string("no ") + nsenter_path + " (util-linux)";
      return;
    }
    if (with_journald && (access(journald_path, X_OK) != 0 || access(journalctl_path, X_OK) != 0)) {
      skip_reason_ = std::string("no ") + journald_path + " or " + journalctl_path +
                     " (scripts/deps.sh installs systemd)";
      return;
    }
    if (access("/etc/systemd/journald.conf", F_OK) != 0 && with_journald) {
      skip_reason_ = "no /etc/systemd/journald.conf to bind the test's own over";
      return;
    }
    std::string conf = dir.file("journald.conf");
    write_file(conf, journald_conf);
    std::string log = dir.file("journald.log");
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
      skip_reason_ = "no pipe";
      return;
    }
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      // Ends with the test, also when the test dies before its destructors.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
      const char *failed = setup(conf.c_str(), with_journald);
      if (failed) {
        char msg[256];
        int n = snprintf(msg, sizeof msg, "%s: %s", failed, strerror(errno));
        if (write(report[1], msg, static_cast<size_t>(n)) < 0) _exit(2);
        _exit(1);
      }
      if (!with_journald) {
        close(report[1]);
        for (;;) pause();  // holds the namespace until the test ends
      }
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      close(report[1]);
      execl(journald_path, journald_path, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(report[1]);
    char msg[256];
    ssize_t n = read(report[0], msg, sizeof msg - 1);
    close(report[0]);
    if (n > 0) {
      msg[n] = '\0';
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      skip_reason_ = std::string("cannot make the mount namespace: ") + msg;
      return;
    }
    root_ = "/proc/" + std::to_string(pid_) + "/root";
    ns_path_ = "/proc/" + std::to_string(pid_) + "/ns/mnt";
    mnt_fd_ = open(ns_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (mnt_fd_ < 0) {
      skip_reason_ = "cannot open the namespace";
      return;
    }
    if (with_journald && !wait_for_socket()) {
      skip_reason_ = "systemd-journald did not start: " + read_file(log);
      return;
    }
  }

  ~private_journal() {
    if (mnt_fd_ >= 0) close(mnt_fd_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; i++) usleep(10000);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string &skip_reason() const { return skip_reason_; }

  // Ends journald, as a crash or a stop of the service would; the namespace
  // stays while a process runs in it.
  void stop_journald() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int mnt_fd() const { return mnt_fd_; }

  // Runs p inside the namespace.
  int run(const process &p) const { return run_in(ns_path_, p); }

  // The entries of the journal that match the journalctl match arguments,
  // once journald has taken everything sent to it so far (journalctl --sync).
  std::vector<entry> entries(const std::vector<std::string> &matches) const {
    process sync;
    sync.argv = {journalctl_path, "--sync"};
    sync.out_path = dir_.file("sync.out");
    EXPECT_EQ(run(sync), 0) << read_file(sync.out_path);
    process read;
    read.argv = {journalctl_path, "-o", "json", "--no-pager", "--all"};
    for (const std::string &m : matches) read.argv.push_back(m);
    read.out_path = dir_.file("journal.json");
    EXPECT_EQ(run(read), 0);
    std::vector<entry> out;
    EXPECT_TRUE(parse_entries(read_file(read.out_path), &out)) << "journalctl -o json did not read";
    return out;
  }

 private:
  // In the child: the namespace and its mounts, using only system calls.
  // The failing step, or null.
  static const char *setup(const char *conf, bool with_journald) {
    if (unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS)";
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount --make-rprivate /";
    if (mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0) return "tmpfs on /run/systemd";
    if (!with_journald) return nullptr;
    mkdir("/run/log", 0755);  // a tmpfs on /run/systemd cannot hold it: the journal needs its own
    if (mount("tmpfs", "/run/log", "tmpfs", 0, "mode=0755") != 0) return "tmpfs on /run/log";
    if (mount(conf, "/etc/systemd/journald.conf", nullptr, MS_BIND, nullptr) != 0)
      return "bind-mount of journald.conf";
    // Drop-ins of the system's would override the test's settings.
    for (const char *d : {"/etc/systemd/journald.conf.d", "/usr/lib/systemd/journald.conf.d",
                          "/usr/local/lib/systemd/journald.conf.d"}) {
      struct stat st;
      if (stat(d, &st) == 0 && S_ISDIR(st.st_mode) && mount("tmpfs", d, "tmpfs", MS_RDONLY, nullptr) != 0)
        return "tmpfs over a journald.conf.d";
    }
    return nullptr;
  }

  bool wait_for_socket() const {
    std::string sock = root_ + "/run/systemd/journal/socket";
    for (int i = 0; i < 1000; i++) {  // within 10 s
      struct stat st;
      if (stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
      if (waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      usleep(10000);
    }
    return false;
  }

  const scratch_dir &dir_;
  pid_t pid_ = -1;
  int mnt_fd_ = -1;
  std::string root_;
  std::string ns_path_;
  std::string skip_reason_;
};

}  // namespace journal_ns

#endif  // TESTS_JOURNAL_NS_H
