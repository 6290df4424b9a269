// monitor.h -- the monitor's shared state, mode codes and internal operations.
// Every subsystem file includes it; hosts never do (they use <monitor/dbg.h>).
#ifndef MONITOR_MONITOR_H
#define MONITOR_MONITOR_H

#include <monitor/dbg.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <signal.h>
#include <sys/types.h>

namespace monitor {

// Functions on the path of a stack walk keep their own frame record.
#if defined(__clang__)
#define DBG_FRAME __attribute__((noinline))
#else
#define DBG_FRAME __attribute__((noinline, noclone))
#endif

// ===== Sizes and mode codes =====

constexpr int lst_slots = 10;       // patterns in a pattern list
constexpr int lst_width = 40;       // a slot: 39 characters and the NUL
constexpr int line_max = 127;       // characters of a command or reply line
constexpr int word_max = 79;        // characters of one argument word
constexpr int name_max = 127;       // characters of a file name

typedef char lst[lst_slots][lst_width];

enum : std::int16_t {
  mode_off = 0,      // O
  mode_stop = 1,     // S
  mode_trace = 2,    // T
  mode_all = 3,      // A
  mode_console = 4,  // C
  mode_file = 5,     // F
  mode_ring = 6,     // R: trace records in the ring alone (a trace mode only)
  mode_journal = 7,  // J: trace records in the systemd journal (a trace mode only)
};

// ===== Monitor state (state.cpp) =====

extern FILE *dbg_stream;              // monitor output; null until dbg_init
extern FILE *trc_stream;              // trace file left open by TRCMD, or null
extern char trc_name[name_max + 1];   // name of the trace file last opened
extern std::int16_t dbg_stp_skip;     // stop points still to pass
extern std::int16_t dbg_trc_skip;     // trace points still to pass
extern lst dbg_stop;                  // stop patterns
extern lst dbg_trc;                   // trace patterns
extern std::int16_t dbg_level;        // trace level threshold
extern std::int16_t dbg_gran;         // every n-th trace point is selected; never 0
extern std::int16_t dbg_count;        // trace points counted modulo dbg_gran
extern std::int16_t dbg_mon_mode;     // watch mode
extern std::int16_t dbg_stk_mode;     // stack check mode (stored only)
extern std::int16_t dbg_trc_mode;     // trace output mode
extern std::uintptr_t *dbg_top_stk;   // frame of dbg_init's caller: outer end of walks
extern __thread std::uintptr_t *dbg_frame_ptr;   // frame reached by this thread's walk
extern void *dbg_pt1, *dbg_pt2, *dbg_pt3;          // watch addresses; null = off
extern std::int32_t dbg_old1, dbg_old2, dbg_old3;  // remembered watched values
extern unsigned char *dbg_crc_ptr;    // start of the last CRC block
extern std::int16_t dbg_crclen;       // its length
extern unsigned char *dbg_dump_ptr;   // start of the last dump block
extern std::int16_t dbg_dumplen;      // its length
extern bool dbg_input_ended;          // standard input has ended: every prompt is GO

// Every entry point of <monitor/dbg.h> leaves the host's errno as it found
// it: one of these at its start puts errno back on every way out.
struct errno_keeper {
  int saved;
  errno_keeper() : saved(errno) {}
  ~errno_keeper() { errno = saved; }
  errno_keeper(const errno_keeper &) = delete;
  errno_keeper &operator=(const errno_keeper &) = delete;
};

int chartomode(int ch);
int modetoch(int md);
void synerr();
void count_down(std::int16_t *skip);

// ===== Call sites (sites.cpp) =====

// The main program's read-only segment, where a label cannot change: the
// range of addresses that dbg caches decisions for.
extern std::uintptr_t label_range_start, label_range_size;
inline bool in_label_range(const char *label) {
  return reinterpret_cast<std::uintptr_t>(label) - label_range_start < label_range_size;
}
// The decision for a label in that range, from the cache (inline: a word of
// the address's tag, the generation and the level part of a silence word),
// or made and cached out of line.
constexpr int address_slot_bits = 12, address_level_bits = 17;
constexpr int address_gen_bits = 64 - 16 - address_level_bits;
extern std::atomic<std::uint64_t> address_cache[1 << address_slot_bits];
bool address_silent_miss(const char *label, int level);
inline bool address_silent(const char *label, int level) {
  std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(label) - label_range_start;
  std::uint64_t word =
      address_cache[offset & ((1u << address_slot_bits) - 1)].load(std::memory_order_relaxed);
  std::uint64_t gen = __atomic_load_n(&dbg_silence_key, __ATOMIC_RELAXED) >> address_level_bits;
  constexpr std::uint64_t gen_max = (std::uint64_t{1} << address_gen_bits) - 1;
  if (gen > gen_max) gen = gen_max;
  constexpr int low_bits = address_gen_bits + address_level_bits;
  if ((word >> low_bits) == (offset >> address_slot_bits) &&
      (word & ((std::uint64_t{1} << low_bits) - 1)) >= (gen << address_level_bits | dbg_level_key_(level)))
    return true;
  return address_silent_miss(label, level);
}
// The SITES listing: every call site, or those whose label matches pattern.
void list_sites(const char *pattern);
// Calls add for every label the site table knows that begins with prefix.
void list_labels(const char *prefix, void (*add)(const char *label, void *ctx), void *ctx);

// ===== Checkpoint (checkpoint.cpp) =====

int patmat(const char *str1, const char *str2);
int inlist(const lst list, const char *str);
int watch();
void wtch_rpt(std::int32_t old, void *ptr);

// ===== Threads: one prompt at a time (threads.cpp) =====
// The lock under which the counters, the watched values, the trace file and
// trace records change, and the all-stop: while a prompt is open, every
// other thread that reaches a checkpoint waits for it to close.

// True while this thread is inside the monitor (a checkpoint's slow part, a
// prompt): a checkpoint reached then, from a signal handler, returns at once.
bool in_monitor();
// Takes the lock for a checkpoint's slow part, after waiting while another
// thread's prompt is open (the thread is listed by THREADS meanwhile, with
// its label).  Marks the thread as inside the monitor.
void enter_checkpoint(const char *label);
// Releases the lock; open_prompt says whether this thread now holds the
// prompt (the caller runs the command loop, then calls close_prompt).
void leave_checkpoint(bool open_prompt);
// Ends this thread's prompt: the waiting threads go on.
void close_prompt();
// The lock alone, for the host calls that change settings (dbg_quit): false
// when this thread holds the prompt already, and so needs no lock.
bool lock_settings();
void unlock_settings(bool locked);
// The kernel's id of the calling thread.
int thread_id();
// The THREADS listing; `label` is the prompt's own.
void list_threads(const char *label);
// dbg_init's thread: the one whose walks end at dbg_top_stk.
extern int dbg_init_tid;

// ===== Reports (reports.cpp) =====

void status(const char *label);

// ===== Dump and CRC (dump.cpp) =====

void fmat_hex(unsigned char *start, std::int16_t len);
std::uint16_t crc_16(unsigned char *start, std::int16_t len,
                     const unsigned char **unreadable = nullptr);
// The same, telling whether every byte could be read; when not, *unreadable
// is the first byte that could not (which may be the null address).
bool crc_block(unsigned char *start, std::int16_t len, std::uint16_t *crc,
               const unsigned char **unreadable);
std::uint16_t crc_update(std::uint16_t crc, unsigned char c);

// ===== Stack walker (stack.cpp) =====

int stk_dmp(int mode);
// The walk of stk_dmp from the frame at `frame`, a function's own frame
// address: the frames past it, its caller and its caller's caller (mode 1
// lists them); false when a bad link ended it.
int stack_walk(void *frame, int mode);
int advframe(std::uintptr_t **frame);
void sanityerr(std::uintptr_t *val);

// ===== Status file (statfile.cpp) =====

void dbg_save(const char *filename);
void dbg_load(const char *filename);

// ===== Trace file (tracefile.cpp) =====

void oc_tracefile(const char *filename);
bool trc_record(const char *text, std::size_t len, const char *label, const char *format,
                va_list args);

// ===== Flight recorder (ring.cpp) =====
// Every trace record written, in every trace mode, is kept in a ring of the
// last n records (each up to ring_text characters); in trace mode R only there.

constexpr int ring_default = 64;     // records kept after dbg_init
constexpr int ring_most = 4096;      // the largest ring
constexpr int ring_text = 255;       // characters kept of one record

// Empties the ring and gives it its default size (dbg_init).
void ring_reset();
// Empties the ring and gives it room for n records (0: off), allocated now
// so that no record allocates; false when n is out of range or there is no
// memory (then nothing changed).
bool ring_resize(int n);
int ring_size();
// Keeps the record "\n<label> <message>" (label null: "(null)").
void ring_keep(const char *label, const char *format, va_list args);
// Writes the kept records, oldest first, as they were written.
void ring_list(FILE *f);

// ===== Backtrace (backtrace.cpp) =====
// BT unwinds by the call-frame information and names the frames from libdw
// (when built with it) or dladdr.  A backtrace begins at the frame that
// holds the prompt's checkpoint: the one that dbg or dbg_init returns to.

// dbg, before its prompt: the return address into the host.
void bt_note_stop(void *return_address);
// dbg_init: its return address, and its own call-frame address (the frame
// above it, its caller's, is the outermost of its thread's backtraces).
void bt_note_init(void *return_address, void *cfa);
// BT: the stopped thread's frames, on the console.
void backtrace_stopped();
// The frames of this thread from the one at code address pc (where a signal
// struck) outward, into out.
void backtrace_from(FILE *out, void *pc);
// Finds the unwinder now (a crash handler will need it).
void bt_prepare();

// ===== Crash handler (fault.cpp) =====

// Reads DBG_FAULT and installs the handler it asks for (dbg_init).
void fault_init();
// Gives this thread an alternate signal stack if the handler is installed
// and it has none yet (a checkpoint's slow part).
void fault_thread_ready();

// ===== Address format and printf (format.cpp), safe reads (saferead.cpp),
// file operations (fileio.cpp) =====

// An address as the monitor prints it: 2 * sizeof(void*) upper-case digits.
struct addr_text {
  char s[2 * sizeof(void *) + 1];
};
addr_text atext(const void *p);

// Reads n bytes at src into dst without faulting; returns the count read,
// which stops at the first unreadable byte.
std::size_t safe_read(void *dst, const void *src, std::size_t n);

// Reads up to three 32-bit values in one go; ok[i] tells which were readable.
void safe_read_words(void *const addr[3], std::int32_t val[3], bool ok[3]);

// System calls that the safe reads have made so far.
long safe_read_syscalls();

// For tests: read through the pipe, as where process_vm_readv is forbidden.
void safe_read_force_pipe(bool on);

// fopen with the modes "r", "w" and "a" that never waits: a FIFO without a
// writer opens for reading at once (and reads as empty), one without a
// reader fails to open for writing, instead of blocking the host.
FILE *open_stream(const char *name, const char *mode);

// Moves a descriptor below 3 to 3 or above, close-on-exec (the one below is
// closed); the descriptor, or -1.
int fd_above_std(int fd);
// open(2) with O_CLOEXEC and O_NOCTTY added, at a descriptor of 3 or above.
int open_fd(const char *name, int flags, mode_t mode);

// The stream for LOAD: like open_stream(name, "r"), but a directory does not
// open, and a pipe waits at most a second for each piece of data (the first
// one too: a silent writer makes it fail to open); a read that waits longer
// fails with ETIMEDOUT.
FILE *open_input(const char *name);

// SIGPIPE blocked while the monitor writes into a pipe of its own, and
// consumed if the writes raised it, so that a reader that went away gives
// "Cannot write" and the host's own disposition and pending signals stay as
// they were.  quiet_pipe_needed tells whether fd is a pipe or a socket.
struct pipe_guard {
  bool active;       // the signal is blocked by begin, to be restored by end
  bool was_pending;  // SIGPIPE was pending already: not ours to consume
  sigset_t old;      // the thread's signal mask before
};
void quiet_pipe_begin(pipe_guard *g);
void quiet_pipe_end(pipe_guard *g);
bool quiet_pipe_needed(int fd);

// printf into a stream, %p written in the monitor's address format.
int dbg_vfprintf(FILE *f, const char *format, va_list args);
// The same into a buffer, as vsnprintf: the length of the whole text, which
// fits when it is less than size; -1 on a conversion error.
int dbg_vsnprintf(char *buf, std::size_t size, const char *format, va_list args);

// File operations that tests can make fail (the n-th write, flush, close or
// rename).  Each returns what the C library call it wraps returns.
int io_vfprintf(FILE *f, const char *format, va_list args);
int io_fprintf(FILE *f, const char *format, ...) __attribute__((format(printf, 2, 3)));
int io_fflush(FILE *f);
int io_fclose(FILE *f);
int io_rename(const char *from, const char *to);
// Writes all n bytes to a file descriptor (true when it did) and closes one.
bool io_write(int fd, const void *buf, std::size_t n);
// Appends all n bytes to a descriptor opened with O_APPEND by a positioned
// write: 1 when it did, 0 on a failure, -1 (nothing written) when the
// descriptor takes no positioned write (a pipe, a socket, a terminal).
int io_append(int fd, const void *buf, std::size_t n);
int io_close(int fd);

// Fault injection for tests: the n-th (1-based) operation from now fails;
// persistent makes every later one fail too.  n = 0 switches it off.
void io_fail_at(long n, bool persistent);
long io_op_count();

}  // namespace monitor

#endif  // MONITOR_MONITOR_H
