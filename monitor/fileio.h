// SPDX-License-Identifier: MIT
// fileio.h -- file operations: opens that never wait, writes that tests can make fail,
// SIGPIPE kept from the host, and a file replaced whole or not at all.
#ifndef MONITOR_FILEIO_H
#define MONITOR_FILEIO_H

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

namespace monitor {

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

// File operations that tests can make fail (the n-th write, flush, close or
// rename).  Each returns what the C library call it wraps returns.
int io_vfprintf(FILE *f, const char *format, va_list args);
int io_fprintf(FILE *f, const char *format, ...) __attribute__((format(printf, 2, 3)));
int io_fflush(FILE *f);
int io_fclose(FILE *f);
int io_rename(const char *from, const char *to);
// Writes all n bytes to a file descriptor (true when it did) and closes one.
// taken, where given, gets the bytes that went in, a failure's too.
bool io_write(int fd, const void *buf, std::size_t n, std::size_t *taken = nullptr);
// Appends all n bytes to a descriptor opened with O_APPEND by a positioned
// write: 1 when it did, 0 on a failure, -1 (nothing written) when the
// descriptor takes no positioned write (a pipe, a socket, a terminal).
int io_append(int fd, const void *buf, std::size_t n, std::size_t *taken = nullptr);
int io_close(int fd);

// A write of a record that failed after its first `taken` bytes went in at
// the end of the file (a full disk): a regular file is cut back by them, so
// that it holds whole records only; a pipe or a terminal keeps them.
void io_cut_back(int fd, std::size_t taken);
// The size of fd's file when it is a regular one, else -1; and a regular
// file cut back to such a size when it has grown beyond it.
off_t io_regular_size(int fd);
void io_cut_back_to(int fd, off_t size);

// Writes the file `name` whole or not at all (fileio.cpp says how): the
// writer puts the text into the stream it is given and says whether every
// write succeeded.  The caller reports a failure, once.
enum file_result : int { file_ok = 0, file_cannot_open, file_cannot_write };
struct file_writer {
  bool (*write)(FILE *f, void *ctx);
  void *ctx;
  FILE *console;  // flushed first when the file is the console's own descriptor
};
file_result replace_file(const char *name, const file_writer &w);
// Writes the message of a failure ("\nCannot open NAME", "\nCannot write
// NAME") into out; nothing for file_ok.
void file_report(FILE *out, file_result r, const char *name);

// Fault injection for tests: the n-th (1-based) operation from now fails;
// persistent makes every later one fail too.  n = 0 switches it off.
void io_fail_at(long n, bool persistent);
long io_op_count();

}  // namespace monitor

#endif  // MONITOR_FILEIO_H
