/* SPDX-License-Identifier: MIT */
/* crash_host.c -- a C host that dies by a signal for the crash handler's
 * tests: CRASH names the signal (segv, bus, fpe, ill, abrt), or a stack
 * overflow (overflow, or thread_overflow in a second thread), a SIGSEGV in
 * a second thread (thread) or inside the
 * monitor (inside), a call through a wild (wild: 0x1000) or a null (null)
 * function pointer; OWN_HANDLER
 * makes it handle SIGSEGV itself before dbg_init, REPLACE_HANDLER after it
 * (an SA_SIGINFO handler that calls dbg_fault_report first with
 * CALL_REPORT); with WAIT_FILE it crashes only once that file exists.  Each crash function writes
 * two trace records first: its thread id and the address of a local, and the
 * address that will fault where it knows it. */
#define _GNU_SOURCE
#include <monitor/dbg.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static volatile int sink;

static void note(int *local) {
  dbg("crash", 1, "tid = %d, &local = %p\n", (int)gettid(), (void *)local);
}

__attribute__((noinline)) static void crash_segv(void) {
  int local = 42;
  note(&local);
  int *volatile bad = (int *)16;
  dbg("crash", 1, "addr = %p\n", (void *)bad);
  *bad = local;
  sink = local;
}

__attribute__((noinline)) static void crash_bus(void) {
  int local = 42;
  note(&local);
  FILE *f = tmpfile();
  volatile char *map = f ? mmap(NULL, 4096, PROT_READ, MAP_SHARED, fileno(f), 0) : MAP_FAILED;
  if (map == MAP_FAILED) exit(2);
  dbg("crash", 1, "addr = %p\n", (void *)map);
  sink = map[0]; /* beyond the end of an empty file */
  sink = local;
}

/* The sanitizer would stop the division before the processor faults. */
__attribute__((noinline, no_sanitize("undefined"))) static void crash_fpe(void) {
  int local = 42;
  volatile int zero = 0;
  note(&local);
#if defined(__x86_64__) || defined(__i386__)
  sink = local / zero;
#else
  raise(SIGFPE);
#endif
  sink = local;
}

__attribute__((noinline)) static void crash_ill(void) {
  int local = 42;
  note(&local);
#if defined(__x86_64__) || defined(__i386__)
  __builtin_trap();
#else
  raise(SIGILL);
#endif
  sink = local;
}

__attribute__((noinline)) static void crash_abrt(void) {
  int local = 42;
  note(&local);
  abort();
  sink = local;
}

/* Without end: the stack overflows into its guard page. */
__attribute__((noinline)) static int recurse(int depth) {
  volatile char pad[256];
  if (depth < 0) return 0; /* never: depth only grows */
  pad[0] = (char)depth;
  return recurse(depth + 1) + pad[0];
}

__attribute__((noinline)) static void crash_overflow(void) {
  int local = 42;
  note(&local);
  sink = recurse(0);
}

/* A second thread: its checkpoint (a record) gives it an alternate stack,
 * then it faults. */
__attribute__((noinline)) static void *crash_in_thread(void *arg) {
  int local = 42;
  (void)arg;
  note(&local);
  int *volatile bad = (int *)24;
  dbg("crash", 1, "addr = %p\n", (void *)bad);
  *bad = local + 1;
  return NULL;
}

__attribute__((noinline)) static void crash_thread(void) {
  pthread_t t;
  if (pthread_create(&t, NULL, crash_in_thread, NULL) != 0) exit(2);
  pthread_join(t, NULL);
}

/* A second thread whose stack overflows, after a record has given it an
 * alternate stack. */
static void *overflow_in_thread(void *arg) {
  (void)arg;
  crash_overflow();
  return NULL;
}

__attribute__((noinline)) static void crash_thread_overflow(void) {
  pthread_t t;
  if (pthread_create(&t, NULL, overflow_in_thread, NULL) != 0) exit(2);
  pthread_join(t, NULL);
}

/* A record whose %s is a bad pointer: the fault strikes inside the monitor,
 * while it holds its lock. */
__attribute__((noinline)) static void crash_inside(void) {
  int local = 42;
  note(&local);
  dbg("crash", 1, "%s\n", (const char *)16);
  sink = local;
}

/* A call through a bad function pointer: the fault strikes at the pointer,
 * in no module's code, with the call's return address on the stack. */
__attribute__((noinline)) static void crash_call(void (*volatile fn)(void)) {
  int local = 42;
  note(&local);
  dbg("crash", 1, "addr = %p\n", (void *)fn);
  fn();
  sink = local;
}

__attribute__((noinline)) static void crash_wild(void) {
  crash_call((void (*)(void))0x1000);
  sink++;
}

__attribute__((noinline)) static void crash_null(void) {
  crash_call(NULL);
  sink++;
}

static void own_handler(int sig) {
  static const char text[] = "\nhost's own handler\n";
  (void)sig;
  if (write(1, text, sizeof text - 1) < 0) _exit(4);
  _exit(3);
}

static int call_report;

static void replaced_handler(int sig, siginfo_t *info, void *uc) {
  static const char text[] = "\nhost's own handler\n";
  if (call_report) dbg_fault_report(sig, info, uc);
  fflush(stdout);
  if (write(1, text, sizeof text - 1) < 0) _exit(4);
  _exit(3);
}

int main(void) {
  const char *kind = getenv("CRASH");
  const char *wait_file = getenv("WAIT_FILE");
  if (getenv("OWN_HANDLER")) signal(SIGSEGV, own_handler);
  dbg_init();
  if (!kind) return 1;
  if (getenv("REPLACE_HANDLER")) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = replaced_handler;
    sa.sa_flags = SA_SIGINFO;
    call_report = getenv("CALL_REPORT") != NULL;
    sigaction(SIGSEGV, &sa, NULL);
  }
  while (wait_file && access(wait_file, F_OK) != 0) usleep(2000);
  if (strcmp(kind, "segv") == 0) crash_segv();
  if (strcmp(kind, "bus") == 0) crash_bus();
  if (strcmp(kind, "fpe") == 0) crash_fpe();
  if (strcmp(kind, "ill") == 0) crash_ill();
  if (strcmp(kind, "abrt") == 0) crash_abrt();
  if (strcmp(kind, "overflow") == 0) crash_overflow();
  if (strcmp(kind, "thread") == 0) crash_thread();
  if (strcmp(kind, "thread_overflow") == 0) crash_thread_overflow();
  if (strcmp(kind, "inside") == 0) crash_inside();
  if (strcmp(kind, "wild") == 0) crash_wild();
  if (strcmp(kind, "null") == 0) crash_null();
  return 1;
}
