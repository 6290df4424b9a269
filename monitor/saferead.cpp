// saferead.cpp -- reads of memory at addresses that may not be readable,
// through the kernel, so that a bad address is reported instead of faulting.
#include "monitor.h"

#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

// ===== Reads of memory that may be unreadable =====
// The kernel copies from our own address space and answers EFAULT instead of
// faulting.  process_vm_readv does it in one call; where it is forbidden
// (seccomp, old kernels), writing the bytes into a pipe does the same.  Raw
// system calls keep the sanitizers' interceptors out of the probe.

static pid_t self_pid;
static bool pid_hook_set;
static bool use_pipe;
static int probe_pipe[2] = {-1, -1};
static long probe_calls;  // system calls made by this layer, for the benchmark and tests

long safe_read_syscalls() { return probe_calls; }

static void forget_pid() { self_pid = 0; }

static pid_t own_pid() {
  if (self_pid == 0) {
    if (!pid_hook_set) pid_hook_set = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    probe_calls++;
    self_pid = static_cast<pid_t>(syscall(SYS_getpid));
  }
  return self_pid;
}

static long vm_read(const iovec *local, const iovec *remote, unsigned long count) {
  pid_t pid = own_pid();
  probe_calls++;
  return syscall(SYS_process_vm_readv, pid, local, count, remote, count, 0UL);
}

// Copies n bytes (all within one page) through the pipe; -1 when unreadable.
static long pipe_read(void *dst, std::uintptr_t src, std::size_t n) {
  if (probe_pipe[0] < 0) {
    probe_calls++;
    if (syscall(SYS_pipe2, probe_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  }
  probe_calls++;
  long put = syscall(SYS_write, probe_pipe[1], reinterpret_cast<const void *>(src), n);
  if (put <= 0) return -1;
  probe_calls++;
  return syscall(SYS_read, probe_pipe[0], dst, static_cast<std::size_t>(put));
}

static long raw_read(void *dst, std::uintptr_t src, std::size_t n) {
  if (!use_pipe) {
    iovec local = {dst, n};
    iovec remote = {reinterpret_cast<void *>(src), n};
    long got = vm_read(&local, &remote, 1);
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return got;
    use_pipe = true;
  }
  return pipe_read(dst, src, n);
}

static std::size_t page_size() {
  static std::size_t size;
  if (!size) size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t safe_read(void *dst, const void *src, std::size_t n) {
  std::uintptr_t s = reinterpret_cast<std::uintptr_t>(src);
  if (n && s + (n - 1) < s) n = static_cast<std::size_t>(0 - s);  // stop at the top of memory
  unsigned char *out = static_cast<unsigned char *>(dst);
  std::size_t done = 0;
  while (done < n) {
    std::size_t want = n - done;
    // The pipe takes at most a page at a time, and a page is either readable
    // or not, so a piece within one page tells exactly where reading stops.
    std::size_t in_page = page_size() - (s + done) % page_size();
    if (use_pipe && want > in_page) want = in_page;
    long got = raw_read(out + done, s + done, want);
    if (got <= 0 && want > in_page) got = raw_read(out + done, s + done, want = in_page);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void safe_read_words(void *const addr[3], std::int32_t val[3], bool ok[3]) {
  iovec local[3], remote[3];
  int slot[3];
  unsigned long count = 0;
  for (int i = 0; i < 3; i++) {
    ok[i] = false;
    val[i] = 0;
    if (!addr[i]) continue;
    local[count] = {&val[i], sizeof val[i]};
    remote[count] = {addr[i], sizeof val[i]};
    slot[count++] = i;
  }
  if (count == 0) return;
  long got = use_pipe ? -1 : vm_read(local, remote, count);
  if (got < 0 && (errno == ENOSYS || errno == EPERM)) use_pipe = true;
  // The call stops at the first slot it cannot read; the rest are read one
  // by one.
  std::size_t whole = got > 0 ? static_cast<std::size_t>(got) / sizeof(std::int32_t) : 0;
  for (unsigned long k = 0; k < count; k++) {
    int i = slot[k];
    ok[i] = k < whole || safe_read(&val[i], addr[i], sizeof val[i]) == sizeof val[i];
  }
}
