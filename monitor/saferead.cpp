// SPDX-License-Identifier: MIT
// saferead.cpp -- reads of memory at addresses that may not be readable,
// through the kernel, so that a bad address is reported instead of faulting.
#include "monitor.h"
#include "fileio.h"
#include "saferead.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace monitor {

// ===== Reads of memory that may be unreadable =====
// The kernel copies from our own address space and answers EFAULT instead of
// faulting.  process_vm_readv does it in one call; where it is forbidden
// (seccomp, old kernels), writing the bytes into a pipe does the same.  Raw
// system calls keep the sanitizers' interceptors out of the probe.

// Any thread may read at any time (a waiting thread copies its label while
// the prompt's thread dumps memory): the switch and the count are atomic,
// and the pipe, which carries one read's bytes at a time, has an owner.
static std::atomic<bool> use_pipe;
static int probe_pipe[2] = {-1, -1};
static std::atomic<long> probe_calls;  // system calls made by this layer, for the benchmark and tests

long safe_read_syscalls() { return probe_calls.load(std::memory_order_relaxed); }

void safe_read_force_pipe(bool on) { use_pipe.store(on, std::memory_order_relaxed); }

// ===== Whose memory =====
// process_vm_readv names the process to read by its id, so every read must
// name the calling process itself, also in a child made by fork, _Fork,
// clone or a raw fork system call (no atfork handler runs for most of
// those).  The id is kept in a page that the kernel empties in every child
// (MADV_WIPEONFORK): each read checks it there, and a child, which finds it
// empty, asks the kernel again.  The page also marks the probe pipe as this
// process's own, since a child shares its parent's pipe.  Where the kernel
// has no such page, each read asks for the id (one more system call).

struct owner {
  std::atomic<pid_t> pid;  // this process's id; 0: not known in this process
  bool pipe_mine;  // probe_pipe was made by this process
  std::atomic<std::uintptr_t> pipe_user;  // the thread reading through the pipe (pipe_read); 0: none
};
static owner no_page;                   // stands in where there is no wiped page
static std::atomic<owner *> owner_page;  // null until the first read
static bool page_wipes;                  // the page is emptied in a child

static owner *own() {
  owner *o = owner_page.load(std::memory_order_acquire);
  if (o) return o;
  long size = sysconf(_SC_PAGESIZE);
  probe_calls.fetch_add(2, std::memory_order_relaxed);
  void *m = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m != MAP_FAILED && madvise(m, static_cast<std::size_t>(size), MADV_WIPEONFORK) != 0) {
    munmap(m, static_cast<std::size_t>(size));
    m = MAP_FAILED;
  }
  owner *want = m == MAP_FAILED ? &no_page : new (m) owner();
  owner *expected = nullptr;
  if (owner_page.compare_exchange_strong(expected, want, std::memory_order_acq_rel)) {
    page_wipes = want != &no_page;
    return want;
  }
  if (want != &no_page) munmap(m, static_cast<std::size_t>(size));  // another thread was first
  return expected;
}

// The page is made when the library is loaded, before the host maps or
// unmaps anything of its own, so that it never lands in a hole the host
// left in its address space on purpose.
__attribute__((constructor)) static void make_owner_page() { own(); }

static pid_t own_pid() {
  owner *o = own();
  pid_t known = o->pid.load(std::memory_order_relaxed);
  if (page_wipes && known != 0) return known;
  probe_calls.fetch_add(1, std::memory_order_relaxed);
  pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
  if (page_wipes) o->pid.store(pid, std::memory_order_relaxed);
  return pid;
}

static long vm_read(const iovec *local, const iovec *remote, unsigned long count) {
  pid_t pid = own_pid();
  probe_calls.fetch_add(1, std::memory_order_relaxed);
  return syscall(SYS_process_vm_readv, pid, local, count, remote, count, 0UL);
}

// Copies n bytes (all within one page) through the pipe; -1 when unreadable.
static long pipe_read_owned(void *dst, std::uintptr_t src, std::size_t n);

// The pipe, for one thread at a time: another waits; a signal handler that
// interrupted this thread's own read through it gets nothing (-1).  The
// thread is known by a thread-local's address; its mark is kept in the
// page that a child of fork finds empty (a thread of the parent's may have
// been reading).
static thread_local char thread_mark __attribute__((tls_model("initial-exec")));

static long pipe_read(void *dst, std::uintptr_t src, std::size_t n) {
  std::atomic<std::uintptr_t> &user = own()->pipe_user;
  const std::uintptr_t me = reinterpret_cast<std::uintptr_t>(&thread_mark);
  for (;;) {
    std::uintptr_t none = 0;
    if (user.compare_exchange_weak(none, me, std::memory_order_acquire)) break;
    if (none == me) return -1;
    sched_yield();
  }
  long got = pipe_read_owned(dst, src, n);
  user.store(0, std::memory_order_release);
  return got;
}

static long pipe_read_owned(void *dst, std::uintptr_t src, std::size_t n) {
  owner *o = own();
  if (page_wipes && !o->pipe_mine && probe_pipe[0] >= 0) {
    // A pipe inherited from the parent: its bytes could cross with the
    // parent's own probes.
    probe_calls.fetch_add(2, std::memory_order_relaxed);
    syscall(SYS_close, probe_pipe[0]);
    syscall(SYS_close, probe_pipe[1]);
    probe_pipe[0] = probe_pipe[1] = -1;
  }
  if (probe_pipe[0] < 0) {
    probe_calls.fetch_add(1, std::memory_order_relaxed);
    if (syscall(SYS_pipe2, probe_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    probe_pipe[0] = fd_above_std(probe_pipe[0]);
    probe_pipe[1] = fd_above_std(probe_pipe[1]);
    if (probe_pipe[0] < 0 || probe_pipe[1] < 0) {
      if (probe_pipe[0] >= 0) close(probe_pipe[0]);
      if (probe_pipe[1] >= 0) close(probe_pipe[1]);
      probe_pipe[0] = probe_pipe[1] = -1;
      return -1;
    }
    o->pipe_mine = true;
  }
  probe_calls.fetch_add(1, std::memory_order_relaxed);
  long put = syscall(SYS_write, probe_pipe[1], reinterpret_cast<const void *>(src), n);
  if (put <= 0) return -1;
  probe_calls.fetch_add(1, std::memory_order_relaxed);
  return syscall(SYS_read, probe_pipe[0], dst, static_cast<std::size_t>(put));
}

static long raw_read(void *dst, std::uintptr_t src, std::size_t n) {
  if (!use_pipe) {
    iovec local = {dst, n};
    iovec remote = {reinterpret_cast<void *>(src), n};
    long got = vm_read(&local, &remote, 1);
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return got;
    use_pipe.store(true, std::memory_order_relaxed);
  }
  return pipe_read(dst, src, n);
}

static std::size_t page_size() {
  static std::atomic<std::size_t> size;  // asked once; any thread may ask first
  std::size_t n = size.load(std::memory_order_relaxed);
  if (!n) size.store(n = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), std::memory_order_relaxed);
  return n;
}

std::size_t safe_read(void *dst, const void *src, std::size_t n) {
  const int host_errno = errno;  // an unreadable byte is an answer, not an error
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
  errno = host_errno;
  return done;
}

bool safe_read_text(char *dst, const void *src, std::size_t size) {
  if (size == 0) return false;
  std::size_t got = safe_read(dst, src, size - 1);
  dst[got] = '\0';
  if (got == size - 1 || std::memchr(dst, '\0', got)) return true;
  dst[0] = '\0';  // no NUL before an unreadable byte
  return false;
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
  const int host_errno = errno;
  long got = use_pipe ? -1 : vm_read(local, remote, count);
  if (got < 0 && (errno == ENOSYS || errno == EPERM)) use_pipe.store(true, std::memory_order_relaxed);
  // The call stops at the first slot it cannot read; the rest are read one
  // by one.
  std::size_t whole = got > 0 ? static_cast<std::size_t>(got) / sizeof(std::int32_t) : 0;
  for (unsigned long k = 0; k < count; k++) {
    int i = slot[k];
    ok[i] = k < whole || safe_read(&val[i], addr[i], sizeof val[i]) == sizeof val[i];
  }
  errno = host_errno;
}

}  // namespace monitor
