// SPDX-License-Identifier: MIT
// fuzz_common.cpp -- the fuzz targets' scratch folder, standard input from
// bytes, and argv paths made absolute before the change of folder.
#include "fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static std::string scratch_root;  // the folder made by fuzz_setup
static std::string work_dir;      // root/work: the current folder of every run
static std::string stdin_path;    // root/stdin: the bytes of the current input

[[noreturn]] void fuzz_fail(const char *what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// ===== Paths =====

static std::string absolute(const std::string &cwd, const std::string &path) {
  if (path.empty() || path[0] == '/') return path;
  return cwd + "/" + path;
}

// libFuzzer flags whose value is a path (or, for artifact_prefix, a path
// prefix).
static const char *const path_flags[] = {"-dict=", "-artifact_prefix=", "-exact_artifact_path=",
                                         "-merge_control_file=", "-features_dir="};

static void absolute_argv(int *argc, char ***argv) {
  static std::vector<std::string> args;
  static std::vector<char *> ptrs;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return;
  bool has_prefix = false;
  for (int i = 0; i < *argc; i++) {
    std::string a = (*argv)[i];
    if (i > 0 && a[0] != '-') {
      a = absolute(cwd, a);
    } else {
      for (const char *flag : path_flags) {
        std::size_t n = std::strlen(flag);
        if (a.compare(0, n, flag) == 0) a = flag + absolute(cwd, a.substr(n));
      }
      if (a.compare(0, 17, "-artifact_prefix=") == 0) has_prefix = true;
    }
    args.push_back(a);
  }
  // Crash inputs go to the folder the fuzzer was started in, as usual.
  if (!has_prefix) args.push_back(std::string("-artifact_prefix=") + cwd + "/");
  // libFuzzer insists on its own argv[0].
  ptrs.push_back((*argv)[0]);
  for (std::size_t i = 1; i < args.size(); i++) ptrs.push_back(args[i].data());
  ptrs.push_back(nullptr);
  *argc = static_cast<int>(args.size());
  *argv = ptrs.data();
}

// ===== Scratch folder =====

static void clear_dir(const char *dir) {
  DIR *d = opendir(dir);
  if (!d) return;
  while (dirent *e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) != 0) unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
  }
  closedir(d);
}

static void remove_scratch() {
  if (scratch_root.empty()) return;
  clear_dir(work_dir.c_str());
  rmdir(work_dir.c_str());
  unlink(stdin_path.c_str());
  rmdir(scratch_root.c_str());
}

// tmpfs where there is one: SAVE syncs every file it writes.
static std::string temp_base() {
  const char *t = std::getenv("TMPDIR");
  if (t && *t) return t;
  if (access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return "/tmp";
}

void fuzz_setup(int *argc, char ***argv) {
  if (!scratch_root.empty()) return;
  if (argc && argv) absolute_argv(argc, argv);
  std::string templ = temp_base() + "/monitor-fuzz-XXXXXX";
  if (!mkdtemp(templ.data())) fuzz_fail("cannot make the scratch folder");
  scratch_root = templ;
  work_dir = scratch_root + "/work";
  stdin_path = scratch_root + "/stdin";
  if (mkdir(work_dir.c_str(), 0700) != 0 || chdir(work_dir.c_str()) != 0)
    fuzz_fail("cannot enter the scratch folder");
  std::atexit(remove_scratch);
  if (!std::getenv("FUZZ_STDOUT") && !std::freopen("/dev/null", "w", stdout))
    fuzz_fail("cannot open /dev/null");
  fuzz_set_stdin(nullptr, 0);
}

void fuzz_clear_scratch() { clear_dir("."); }

static void write_all(const char *path, const std::uint8_t *data, std::size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fuzz_fail("cannot create an input file");
  for (std::size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) fuzz_fail("cannot write an input file");
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

void fuzz_set_stdin(const std::uint8_t *data, std::size_t size) {
  write_all(stdin_path.c_str(), data, size);
  if (!std::freopen(stdin_path.c_str(), "r", stdin)) fuzz_fail("cannot reopen standard input");
}

void fuzz_write_file(const char *name, const std::uint8_t *data, std::size_t size) {
  write_all(name, data, size);
}
