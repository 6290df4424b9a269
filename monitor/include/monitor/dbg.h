/* dbg.h -- the debug monitor's host interface: checkpoints, start, switch-off
 * and the stack checks that a C or C++ host program may call.
 *
 * The monitor lives inside the host.  The host calls dbg_init() once, before
 * its first checkpoint, from the function whose frame is to bound every stack
 * walk (usually main).  The operator then configures the monitor at the
 * prompt "DBG>> " on standard input; GO resumes the host.  Every call below
 * made before dbg_init() does nothing and writes nothing.
 *
 * Stack walks follow the frame-pointer chain: build the host with
 * -fno-omit-frame-pointer (the CMake target and the pkg-config file add it).
 */
#ifndef MONITOR_DBG_H
#define MONITOR_DBG_H

#define MONITOR_VERSION_MAJOR 0
#define MONITOR_VERSION_MINOR 1
#define MONITOR_VERSION_PATCH 0
#define MONITOR_VERSION "0.1.0"

#if defined(__GNUC__) || defined(__clang__)
#define DBG_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define DBG_PRINTF_FORMAT(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ===== Start and switch-off ===== */

/* Sets every monitor setting to its default, records the caller's frame as
 * the outer end of all later stack walks, and runs the operator's command
 * loop with the label "init".  Returns when the operator types GO or QUIT,
 * or when standard input ends (which counts as GO).  Call it once, before
 * any other monitor call. */
void dbg_init(void);

/* Switches the monitor off: empties the stop and trace lists and sets the
 * trace level and the watch and stack modes to 0.  Afterwards checkpoints
 * with a non-empty label neither write nor stop.  The QUIT command calls it;
 * the host may call it at any time after dbg_init(). */
void dbg_quit(void);

/* ===== Checkpoints ===== */

/* A checkpoint.  `stop` is its label, matched against the operator's stop
 * and trace patterns; `level` is compared with the trace level (a record is
 * possible only when level <= the threshold); `format` and the arguments
 * after it make the trace record's message, as printf does, except that %p
 * prints an address the way the monitor prints every address (so that it can
 * be typed back).  `format` may be NULL (no record).  Depending on the
 * settings the call checks watched memory, writes a trace record to standard
 * output (and the trace file), and stops at the operator's prompt until GO.
 * Returns nothing; allocates nothing when it writes nothing. */
void dbg(const char *stop, int level, const char *format, ...) DBG_PRINTF_FORMAT(3, 4);

/* Writes the single character `ch` to the monitor's output stream (standard
 * output, buffered with all other monitor output).  Returns the character as
 * a value from 0 to 255, or EOF when the stream reports a write error or
 * when dbg_init() has not run yet. */
int dbg_out(int ch);

/* ===== Stack checks ===== */

/* Walks the frame-pointer chain from the caller's caller outward to the
 * frame recorded by dbg_init() and tests every link.  Writes nothing over a
 * sound chain and returns 1; a broken link is reported on standard output
 * ("STACK: Bad frame pointer at ...") and the result is 0.  Called directly
 * by the function that called dbg_init(), it reports that function's own
 * frame, whose link leads outside the bounds. */
int stk_chk(void);

/* Dumps, for up to `n` frames (no limit when n is negative), the stack area
 * between one frame record and the next in hexadecimal, starting three frames
 * out from itself (its own, its caller's, and its caller's caller are
 * skipped), and stopping at the frame recorded by dbg_init(). */
void lcl_dmp(int n);

#ifdef __cplusplus
}
#endif

#endif /* MONITOR_DBG_H */
