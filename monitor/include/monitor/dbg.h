/* SPDX-License-Identifier: MIT */
/* dbg.h -- the debug monitor's host interface: checkpoints, start, switch-off
 * and the stack checks that a C or C++ host program may call.
 *
 * The monitor lives inside the host.  The host calls dbg_init() once, before
 * its first checkpoint, from the function whose frame is to bound every stack
 * walk (usually main).  The operator then configures the monitor at the
 * prompt "DBG>> " on the console (standard input and output, unless
 * DBG_CONSOLE names the terminal or a socket); GO resumes the host.  Every
 * call below made before dbg_init() does nothing and writes nothing.
 *
 * Threads.  After dbg_init() every call below may be made from any thread,
 * from many at once.  A checkpoint that writes nothing takes no lock.  Skip
 * counts, the granularity count and the watched values change under one
 * lock, so their counts are exact across threads, and each trace record is
 * written whole, once.  One prompt is open at a time: while it is, every
 * other thread that reaches a checkpoint (or calls dbg_quit) waits there,
 * without using the processor, until the operator resumes; threads that are
 * between checkpoints keep running.  A checkpoint reached while its own
 * thread is already inside the monitor (from a signal handler that
 * interrupted a record or the prompt) returns at once and does nothing.
 * Other than that, the monitor's calls are not async-signal-safe: a
 * checkpoint in a signal handler that writes a record uses stdio.
 *
 * Stack walks follow the frame-pointer chain: build the host with
 * -fno-omit-frame-pointer (and -mno-omit-leaf-frame-pointer where the
 * compiler has it), and with -fno-optimize-sibling-calls, since a call that
 * the optimizer turns into a jump leaves no frame of its own and the frames
 * counted below would no longer be the host's real callers.  The CMake
 * target monitor::monitor and the pkg-config package "monitor" add these
 * options.  The library needs no C++ runtime, so a C program links it with
 * the C compiler; besides the C library it uses libdw (names for BT),
 * libedit (line editing) and libsystemd (trace mode J, the journal), each
 * opened with dlopen when it is first needed and never linked.
 */
#ifndef MONITOR_DBG_H
#define MONITOR_DBG_H

/* The monitor's version, the same that its CMake package and its pkg-config
 * file give (the build reads it from here).  Versions 0.x with different x
 * may differ in this interface. */
#define MONITOR_VERSION_MAJOR 0
#define MONITOR_VERSION_MINOR 2
#define MONITOR_VERSION_PATCH 0
#define MONITOR_VERSION_TEXT_(n) #n
#define MONITOR_VERSION_TEXT(n) MONITOR_VERSION_TEXT_(n)
#define MONITOR_VERSION                                            \
  MONITOR_VERSION_TEXT(MONITOR_VERSION_MAJOR) "." MONITOR_VERSION_TEXT(MONITOR_VERSION_MINOR) "." \
      MONITOR_VERSION_TEXT(MONITOR_VERSION_PATCH)

/* Lets the compiler check each checkpoint's arguments against its format as
 * it checks printf's (-Wformat, part of -Wall). */
#if defined(__GNUC__) || defined(__clang__)
#define DBG_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define DBG_PRINTF_FORMAT(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MONITOR_DISABLE)
/* MONITOR_DISABLE, defined before this header is included: the monitor is
 * compiled out.  Every call below does nothing (stk_chk gives 0, dbg_out
 * EOF), checkpoints vanish with their arguments unevaluated, and the host
 * links without the library. */
static __inline__ void dbg_init(void) {}
static __inline__ void dbg_quit(void) {}
static __inline__ DBG_PRINTF_FORMAT(3, 4) void dbg(const char *stop, int level,
                                                   const char *format, ...) {
  (void)stop;
  (void)level;
  (void)format;
}
static __inline__ int dbg_out(int ch) {
  (void)ch;
  return -1; /* EOF */
}
static __inline__ int stk_chk(void) { return 0; }
static __inline__ void lcl_dmp(int n) { (void)n; }
static __inline__ void dbg_fault_report(int sig, void *info, void *ucontext) {
  (void)sig;
  (void)info;
  (void)ucontext;
}
#else

/* ===== Start and switch-off ===== */

/* Sets every monitor setting to its default, records the caller's frame as
 * the outer end of all later stack walks, and runs the operator's command
 * loop with the label "init".  Call it once, before any other monitor call,
 * from the function that stays active for as long as the monitor is used
 * (usually main).  Returns when the operator types GO or QUIT, or when
 * the console's input ends (which counts as GO at this and every later
 * prompt). */
void dbg_init(void);

/* Switches the monitor off: empties the stop and trace lists and sets the
 * trace level and the watch and stack modes to 0.  Afterwards checkpoints
 * with a non-empty label neither write nor stop; the operator's other
 * settings keep their values.  The QUIT command calls it; the host may call
 * it at any time after dbg_init().  Returns nothing. */
void dbg_quit(void);

/* ===== Checkpoints ===== */

/* A checkpoint, placed anywhere in the host after dbg_init().  `stop` is its
 * label, matched against the operator's stop and trace patterns; `level` is
 * compared with the trace level (a record is possible only when level <= the
 * threshold); `format` and the arguments after it make the trace record's
 * message, as printf does, except that %p prints an address the way the
 * monitor prints every address (so that it can be typed back).  `format` may
 * be NULL (no record).  Depending on the settings the call checks watched
 * memory, writes a trace record on the console (and the trace file), and
 * stops at the operator's prompt until GO.  Returns nothing; allocates
 * nothing when it writes nothing. */
void dbg(const char *stop, int level, const char *format, ...) DBG_PRINTF_FORMAT(3, 4);

/* The checkpoint macro.  With GCC and Clang, dbg is also a function-like
 * macro that gives every checkpoint a static record of its own, for the
 * SITES command and for a decision made ahead: a silent checkpoint with a
 * literal label and a constant level costs one compare with memory and one
 * branch, its call and the set-up of its arguments kept in a cold section.
 * It behaves as the call does (each argument evaluated once, before the
 * decision).  (dbg)(...) and &dbg reach the function itself.  Where
 * <sys/sdt.h> is installed each site is also a USDT probe monitor:checkpoint
 * (label, level, file, line).  The macro's machinery is in
 * <monitor/dbg_sites.h>, which this header includes at its end; nothing
 * there is an interface.
 *
 * Build-time switches, defined before this header is included:
 *   MONITOR_NO_SITES   dbg is the function only (no site records, no probes);
 *   MONITOR_DISABLE    the monitor is compiled out (above);
 *   MONITOR_MAX_LEVEL=n  a checkpoint of the macro whose level is a constant
 *                      above n is compiled out, as with MONITOR_DISABLE: its
 *                      arguments are not evaluated (but still checked
 *                      against its format), SITES does not list it, and it
 *                      can never stop, be watched at or take a break-in.
 *                      The others, and those whose level is no constant,
 *                      are as always.  The CMake package's option of the
 *                      same name defines it;
 *   MONITOR_NO_FRAME_POINTERS  the host is built without the frame-pointer
 *                      options (the CMake package's MONITOR_FRAME_POINTERS=OFF
 *                      defines it): STACK says so before its walk, which may
 *                      break; BT needs no frame pointers. */

/* Writes the single character `ch` to the monitor's output stream (the
 * console, buffered with all other monitor output), at any time after
 * dbg_init().  Returns the character as a value from 0 to 255, or EOF when
 * the stream reports a write error or when dbg_init() has not run yet. */
int dbg_out(int ch);

/* ===== Stack checks ===== */

/* Walks the frame-pointer chain from its caller's caller outward to the
 * frame recorded by dbg_init() and tests every link: a test of the host's
 * own stack, for a function called (directly or not) by the one that called
 * dbg_init().  In any other thread the walk goes out to the thread's
 * outermost frame whose record lies in the thread's own stack: a link of 0,
 * or one that leaves that stack, ends it soundly; a link that leads inward
 * or to its own frame is a broken link.  Writes nothing over a sound chain
 * and returns 1; a broken link is reported on the console ("STACK: Bad
 * frame pointer at ...") and the result is 0.  Called directly by the function that called dbg_init(), it
 * reports that function's own frame, whose link leads outside the bounds.
 * Before dbg_init() it returns 0. */
int stk_chk(void);

/* Dumps, for up to `n` frames (no limit when n is negative), the stack area
 * between one frame record and the next in hexadecimal on the console,
 * starting three frames out from itself (its own, its caller's, and its
 * caller's caller are skipped), and stopping at the frame recorded by
 * dbg_init() or at a broken link, which it reports as stk_chk() does.  So
 * it shows an area only when called three or more calls below the function
 * that called dbg_init(); from that function or one it calls directly it
 * reports the recorded frame's own link.  Call it after dbg_init().
 * Returns nothing. */
void lcl_dmp(int n);

/* ===== Crash reports ===== */

/* The crash report that DBG_FAULT=report writes, for a program that handles
 * a fault signal itself (DBG_FAULT's handler is not called for a signal
 * whose handler the program installed after dbg_init(); the monitor says so
 * once on standard error).  Its handler, an SA_SIGINFO one, passes on the
 * signal, its siginfo_t and its ucontext_t:
 *
 *   static void on_crash(int sig, siginfo_t *info, void *uc) {
 *     dbg_fault_report(sig, info, uc);  (the monitor's report first)
 *     ... the program's own crash log, then the signal's default action ... }
 *
 * Writes the FAULT line, the last trace records and the backtrace from
 * where the signal struck, on the console when an operator reads it, else
 * on standard error; never opens a prompt, and returns.  It reads the stack
 * only through reads that cannot fault.  It needs a deep stack (the
 * monitor's own handler runs on an alternate one of 512 KiB; one of
 * SIGSTKSZ bytes is too small).  One thread reports at a time (a
 * second waits); a fault inside the report makes it return at once.  With
 * DBG_FAULT unset at dbg_init(), nothing was loaded for it, and frames are
 * named from the dynamic symbol tables alone.  Before dbg_init() it does
 * nothing. */
void dbg_fault_report(int sig, void *info, void *ucontext);

#endif /* MONITOR_DISABLE */

#ifdef __cplusplus
}
#endif

/* The site records and the dbg macro: machinery, not interface. */
#include "dbg_sites.h"

#endif /* MONITOR_DBG_H */
