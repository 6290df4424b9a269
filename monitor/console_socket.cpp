// SPDX-License-Identifier: MIT
// console_socket.cpp -- the console on a Unix-domain socket
// (DBG_CONSOLE=unix:PATH): the listening thread, the one operator it takes at
// a time, whose connection is the break-in, and the output sent to it.
#include "console_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console.h"
#include "monitor.h"
#include "fileio.h"
#include "jsonrec.h"
#include "settings.h"
#include "socket_place.h"
#include "threads.h"
#include "records.h"
#include "ring.h"

namespace monitor {

// A thread of the monitor's own listens at the path.  Of the peers that
// connect, only those of the host's own user are taken, one at a time; the
// one taken is the operator, and its connection is the break-in.  Output goes
// to the operator through a stream whose writes never wait long: a peer that
// does not read is dropped.  With no operator, output is dropped and every
// prompt is GO.  A connection from a request address (socket_place.h) is
// answered by the listener alone: it is not an operator.

constexpr int write_wait_ms = 5000;  // the longest a write waits for the peer to read

static pthread_mutex_t peer_lock = PTHREAD_MUTEX_INITIALIZER;   // the fields below
static pthread_cond_t peer_changed = PTHREAD_COND_INITIALIZER;  // a read ended, or it was closed
static int listen_fd = -1;
static bool listener_started;           // the listening thread runs
static int peer_fd = -1;                // the operator's connection; -1: none
static bool peer_gone;                  // it failed or hung up, and is to be closed
static bool peer_reading;               // the prompt thread is reading it (closed after)
static std::atomic<bool> peer_present;  // peer_fd >= 0 && !peer_gone, read without the lock
static unsigned peer_serial;            // counts the operators taken
static unsigned served_serial;          // the operator that output goes to and prompts read from
static pid_t peer_pid;                  // the operator's process
static std::atomic<bool> crash_waiting; // a crashed thread waits for an operator
static unsigned char peer_buf[4096];    // input read ahead, for the prompt thread
static std::size_t peer_pos, peer_len;

// A non-stop session (the request "nonstop"): the operator whose commands the
// listening thread runs while the program runs, and whom a stop makes the
// operator of its prompt.  The fields are under peer_lock.
static bool peer_nonstop;                 // the operator is a non-stop session
static bool peer_eof;                     // its input has ended
static bool greet_due;                    // "\nRUNNING" and the prompt are still to be written
                                          // (at its start, and after each stop)
static std::atomic<bool> nonstop_present; // peer_nonstop, read without the lock
static std::atomic<bool> nonstop_quiet;   // the session takes no records (monitor-console -n -c)
static thread_local bool on_listener __attribute__((tls_model("initial-exec")));
static thread_local bool writing_record __attribute__((tls_model("initial-exec")));

// What the program's threads write while a non-stop session runs (records,
// a stop's message) waits here, and the listening thread sends it between
// answers; the prompt of a stop sends it before its own output.  A writer
// never waits for the operator: what does not fit is dropped, and counted.
constexpr std::size_t queue_size = 64 * 1024;
static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;  // the three below
static char queue_text[queue_size];
static std::size_t queue_len;
static unsigned long queue_lost;  // records that did not fit since the last sending
static char queue_copy[queue_size];  // what is being sent; under peer_lock
static int wake_pipe[2] = {-1, -1};  // a byte wakes the listener: output waits, a prompt closed

static void wake_listener() {
  if (wake_pipe[1] >= 0 && write(wake_pipe[1], "", 1) < 0) {
  }
}

static FILE *sock_stream;  // the console stream, writing to the operator
static char sock_path[sizeof(sockaddr_un::sun_path)];
static pid_t
    sock_owner;  // the process that made the socket file (a forked child does not remove it)
static ino_t sock_ino;
static bool sock_known;      // at the known place (DBG_CONSOLE=unix), not at unix:PATH
static uid_t listen_uid;     // the user the process ran as when it began to listen
static char program[64];     // the file name of the program (/proc/self/exe), for status

// Closes the operator's connection now, or marks it to be closed by the
// reader that still uses it.  With peer_lock held.
static void drop_peer() {
  if (peer_fd < 0) return;
  peer_present.store(false);
  if (peer_reading) {
    if (!peer_gone) shutdown(peer_fd, SHUT_RDWR);  // the read ends at once
    peer_gone = true;
    return;
  }
  close(peer_fd);
  peer_fd = -1;
  peer_gone = false;
  peer_nonstop = false;
  nonstop_present.store(false);
  pthread_cond_broadcast(&peer_changed);
}

// A prompt belongs to the operator it was opened for: an operator taken
// while a prompt is open is served from the first output after it closes
// (the break-in's stop), and the open prompt, whose operator has gone, ends
// as GO.  With peer_lock held.
static bool serving() {
  if (peer_serial != served_serial && !halt_published()) served_serial = peer_serial;
  return peer_fd >= 0 && !peer_gone && peer_serial == served_serial;
}

// Sends to the operator, waiting at most write_wait_ms for each part; an
// operator who does not read is dropped.  With peer_lock held.
static void send_locked(const char *buf, std::size_t n) {
  std::size_t done = 0;
  while (serving() && done < n) {
    ssize_t k = send(peer_fd, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      done += static_cast<std::size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    pollfd p = {peer_fd, POLLOUT, 0};
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && poll(&p, 1, write_wait_ms) > 0 &&
        (p.revents & POLLOUT))
      continue;
    drop_peer();  // gone, or not reading
  }
}

// Output of the program's threads for a non-stop session: kept for the
// listening thread to send.  A record that does not fit is counted.
static void queue_output(const char *buf, std::size_t n) {
  if (writing_record && nonstop_quiet.load(std::memory_order_relaxed)) return;
  pthread_mutex_lock(&queue_lock);
  bool was_empty = queue_len == 0 && queue_lost == 0;
  if (queue_len + n <= sizeof queue_text) {
    std::memcpy(queue_text + queue_len, buf, n);
    queue_len += n;
  } else if (writing_record) {
    queue_lost++;
  }
  pthread_mutex_unlock(&queue_lock);
  if (was_empty) wake_listener();
}

// Sends what waits in the queue, then the count of the records that did not
// fit, which came after it.  With peer_lock held; true when anything was sent.
static bool send_queued() {
  pthread_mutex_lock(&queue_lock);
  std::size_t n = queue_len;
  unsigned long lost = queue_lost;
  std::memcpy(queue_copy, queue_text, n);
  queue_len = 0;
  queue_lost = 0;
  pthread_mutex_unlock(&queue_lock);
  send_locked(queue_copy, n);
  if (lost) {
    char line[64];
    int k = std::snprintf(line, sizeof line, "\n(%lu records not sent)", lost);
    send_locked(line, static_cast<std::size_t>(k));
  }
  return n > 0 || lost > 0;
}

static ssize_t peer_write(void *, const char *buf, std::size_t n) {
  if (!peer_present.load()) return static_cast<ssize_t>(n);
  bool prompt = holds_prompt();
  if (nonstop_present.load() && !on_listener && !prompt) {
    queue_output(buf, n);
    return static_cast<ssize_t>(n);
  }
  pthread_mutex_lock(&peer_lock);
  if (prompt && peer_nonstop) send_queued();  // what came before the stop comes first
  send_locked(buf, n);
  pthread_mutex_unlock(&peer_lock);
  return static_cast<ssize_t>(n);  // what the peer did not take is dropped
}

static void record_begin() { writing_record = true; }
static void record_end() { writing_record = false; }

// A byte from the operator; a hang-up when the operator of this prompt has
// gone, also when another has come meanwhile.
static int socket_read_byte() {
  pthread_mutex_lock(&peer_lock);
  if (!serving()) {
    pthread_mutex_unlock(&peer_lock);
    return input_hangup;
  }
  if (peer_pos == peer_len) {
    int fd = peer_fd;
    peer_reading = true;
    pthread_mutex_unlock(&peer_lock);
    // A non-stop command that asks a question lets the checkpoints go on
    // while the operator answers.
    if (on_listener) nonstop_wait_begin();
    ssize_t k;
    do k = read(fd, peer_buf, sizeof peer_buf);
    while (k < 0 && errno == EINTR);
    if (on_listener) nonstop_wait_end();
    pthread_mutex_lock(&peer_lock);
    peer_reading = false;
    pthread_cond_broadcast(&peer_changed);  // a new operator may be waiting for this read
    if (k <= 0 || peer_gone) {
      peer_gone = false;  // closed now, by drop_peer
      drop_peer();
      pthread_mutex_unlock(&peer_lock);
      return input_hangup;
    }
    peer_pos = 0;
    peer_len = static_cast<std::size_t>(k);
  }
  int c = peer_buf[peer_pos++];
  pthread_mutex_unlock(&peer_lock);
  return c;
}

// True when the operator's connection has been hung up; with peer_lock held.
static bool peer_hung_up() {
  if (peer_fd < 0 || peer_gone) return true;
  pollfd p = {peer_fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// How long a new operator waits for an open prompt to run the lines that
// the operator before, who has hung up, sent: then those are dropped.
constexpr int left_lines_ms = 2000;

// Makes room for a new operator: closes the operator before when it has
// hung up, once the open prompt has read what it sent (a prompt that ends
// leaves the rest).  With peer_lock held; true when the place is free.
static bool free_place() {
  timespec limit;
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_nsec += (left_lines_ms % 1000) * 1000000L;
  limit.tv_sec += left_lines_ms / 1000 + limit.tv_nsec / 1000000000L;
  limit.tv_nsec %= 1000000000L;
  while (peer_fd >= 0 && peer_hung_up()) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    bool late =
        now.tv_sec > limit.tv_sec || (now.tv_sec == limit.tv_sec && now.tv_nsec >= limit.tv_nsec);
    bool lines_left = peer_pos < peer_len && halt_published();
    if (!peer_reading && (!lines_left || late)) {
      drop_peer();
      break;
    }
    if (late && peer_reading) drop_peer();  // its read ends now
    // Woken by the end of each read; a prompt that closes is seen within a slice.
    timespec slice = now;
    slice.tv_nsec += 10 * 1000000L;
    if (slice.tv_nsec >= 1000000000L) {
      slice.tv_sec++;
      slice.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&peer_changed, &peer_lock, &slice);
  }
  return peer_fd < 0;
}

// Takes a new connection of the host's own user as the operator, when no
// other operator is there.  Output to the new operator begins between two
// writes of the console stream: a record in progress is not cut.
// A non-stop session (nonstop) is taken the same way, and breaks in nowhere:
// the listening thread greets it once no prompt is open.
static void take_peer(int fd, pid_t pid, bool nonstop = false, bool quiet = false) {
  pthread_mutex_lock(&peer_lock);
  bool free = free_place();
  pthread_mutex_unlock(&peer_lock);
  if (!free) {
    static const char busy[] = "\nConsole busy\n";
    send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
    return;
  }
  pthread_mutex_lock(&queue_lock);  // nothing of an earlier session's
  queue_len = 0;
  queue_lost = 0;
  pthread_mutex_unlock(&queue_lock);
  // The stream's lock comes first, as in peer_write; only this thread takes
  // an operator, so the place stays free meanwhile.
  flockfile(sock_stream);
  pthread_mutex_lock(&peer_lock);
  peer_fd = fd;
  peer_pid = pid;
  peer_serial++;
  peer_gone = false;
  peer_pos = peer_len = 0;
  peer_nonstop = nonstop;
  peer_eof = false;
  greet_due = nonstop;
  nonstop_quiet.store(quiet);
  nonstop_present.store(nonstop);
  peer_present.store(true);
  serving();  // from now on, unless a prompt is open
  pthread_cond_broadcast(&peer_changed);
  pthread_mutex_unlock(&peer_lock);
  funlockfile(sock_stream);
  if (!nonstop) publish_break(true);  // the next checkpoint stops, also after a prompt open now
}

// An operator who has hung up while the program runs frees the place at
// once, and a break-in of theirs that no checkpoint has taken yet is
// withdrawn, as if they had never come.  False when that must wait: a prompt
// is open (it reads the end itself), or lines of theirs are still unread
// (the next prompt runs them, then reads the end).
static bool end_left_operator(unsigned serial) {
  pthread_mutex_lock(&peer_lock);
  bool done = true;
  if (serial == peer_serial && peer_fd >= 0 && !peer_gone && !peer_nonstop && peer_hung_up()) {
    int unread = 0;
    if (ioctl(peer_fd, FIONREAD, &unread) != 0) unread = 0;
    if (peer_reading || halt_published() || unread > 0 || peer_pos < peer_len) {
      done = false;
    } else {
      drop_peer();
      clear_break();
    }
  }
  pthread_mutex_unlock(&peer_lock);
  return done;
}

// ===== Followers =====
// A follower (the request "follow") gets the records that the ring holds,
// then every trace record as it is written, one a line, until it hangs up.
// The listening thread copies them out of the recording threads' own
// buffers (ring.h), with a place of its own in each, merged by their
// stamps: a writer does nothing for a follower, and never waits for one.  A
// record overwritten in its buffer before the listener took it is not
// sent: the follower gets "(N records not sent)" before the next record it
// gets, or at the program's end.  The listener never fills the follower's
// socket to the brim: the count line always has room there, also at the
// program's end (follow_at_exit).  A JSON follower (the request "follow
// json") gets each record as a JSON line, as trace mode L writes it, and
// {"not_sent": N} for the count.

constexpr int followers_most = 8;
constexpr std::size_t follow_out_size = 256 * 1024;
constexpr int follow_reserve = 16 * 1024;  // of the socket's buffer, for the count line
constexpr std::size_t follow_line_most = ring_text + 2 + 4096;  // a record's line, text or JSON

// Only the listening thread uses a follower, and at the program's end the
// thread that ends it; send_lock keeps them apart.
struct follower {
  int fd = -1;                 // -1: a free place
  pthread_mutex_t send_lock = PTHREAD_MUTEX_INITIALIZER;
  ring_cursor cursor{};        // the next record of each buffer
  std::uint64_t lost = 0;      // records not sent, not yet counted on a line
  char *out = nullptr;         // whole lines taken from the buffers, being sent
  std::size_t out_len = 0, out_done = 0;
  unsigned long out_records = 0;  // record lines in out not yet sent whole
  std::uint64_t out_count = 0;    // the count on out's first line (0: none), until it is sent
  std::size_t out_count_len = 0;
  char *held = nullptr;        // a record's line taken after a loss, for the next round
  std::size_t held_len = 0;
  int sndbuf = 0;
  bool full = false;           // its socket took no more: nothing is sent until it has
                               // room for follow_reserve bytes again
  bool json = false;           // JSON lines (the request "follow json")
};

// (Constant-initialized: every member has an initializer, see ring.cpp's
// buffers.)
constinit static follower followers[followers_most];
static std::atomic<int> follower_count;

// The count line of records not sent, in the follower's form.
static int not_sent_line(char *buf, std::size_t size, bool json, unsigned long long lost) {
  return json ? std::snprintf(buf, size, "{\"not_sent\": %llu}\n", lost)
              : std::snprintf(buf, size, "(%llu records not sent)\n", lost);
}

static bool follow_exit_set;

// The line of a record for follower f into line (follow_line_most bytes).
static std::size_t follow_line(const follower &f, const ring_record &rec, char *line) {
  if (f.json) return ring_json(rec, line, follow_line_most);
  std::size_t n = rec.len && rec.text[0] == '\n' ? rec.len - 1 : rec.len;
  std::memcpy(line, rec.text + (rec.len - n), n);
  line[n] = '\n';
  return n + 1;
}

// Takes the records that wait for f into its lines to send: the count of
// those lost first, then records while they fit; a record that comes after
// a loss, when lines are taken already, waits for the next round, which
// the count begins.
static void follow_take(follower &f) {
  f.out_len = f.out_done = 0;
  f.out_records = 0;
  f.out_count = 0;
  f.out_count_len = 0;
  auto add_count = [&f] {
    f.out_count_len = static_cast<std::size_t>(not_sent_line(f.out, follow_out_size, f.json, f.lost));
    f.out_count = f.lost;
    f.lost = 0;
    f.out_len = f.out_count_len;
  };
  if (f.held_len) {
    if (f.lost) add_count();
    std::memcpy(f.out + f.out_len, f.held, f.held_len);
    f.out_len += f.held_len;
    f.out_records++;
    f.held_len = 0;
  }
  ring_record rec;
  while (f.out_len + follow_line_most + 64 <= follow_out_size) {
    std::uint64_t before = f.lost;
    if (!ring_next(&f.cursor, &rec, &f.lost)) break;
    if (f.lost != before || (f.lost && f.out_len == 0)) {
      if (f.out_len > 0) {
        f.held_len = follow_line(f, rec, f.held);
        break;
      }
      add_count();
    }
    f.out_len += follow_line(f, rec, f.out + f.out_len);
    f.out_records++;
  }
  if (f.out_len == 0 && f.lost) add_count();  // lost last
}

// The bytes the follower's socket can take now without losing the room kept
// for the count line.
static long follow_room(const follower &f) {
  int queued = 0;
  if (ioctl(f.fd, TIOCOUTQ, &queued) != 0) queued = 0;
  return static_cast<long>(f.sndbuf) / 2 - follow_reserve - queued;
}

// Sends what waits for follower f, as far as its socket takes it; true when
// anything was sent or more waits.  With its send_lock held.
static bool follow_send(follower &f) {
  bool moved = false;
  for (;;) {
    if (f.out_done == f.out_len) {
      follow_take(f);
      if (f.out_len == 0) return moved;
    }
    // A follower that stopped reading gets nothing more until it has read
    // a good part of what it has, so that at the end, what it did not get
    // is counted last.
    long room = follow_room(f);
    if (f.full && room < follow_reserve) return true;
    f.full = false;
    if (room <= 0) {
      f.full = true;
      return true;
    }
    std::size_t want = f.out_len - f.out_done;
    if (static_cast<std::size_t>(room) < want) {  // whole lines only
      want = static_cast<std::size_t>(room);
      while (want > 0 && f.out[f.out_done + want - 1] != '\n') want--;
      if (want == 0) {
        f.full = true;
        return true;
      }
    }
    ssize_t k = send(f.fd, f.out + f.out_done, want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k <= 0) return true;
    moved = true;
    // Whole lines sent count as sent: the count line first, then records.
    for (ssize_t i = 0; i < k; i++) {
      std::size_t at = f.out_done + static_cast<std::size_t>(i);
      if (f.out[at] != '\n') continue;
      if (f.out_count && at + 1 == f.out_count_len) f.out_count = 0;
      else if (f.out_records) f.out_records--;
    }
    f.out_done += static_cast<std::size_t>(k);
  }
}

static void drop_follower(follower &f) {
  pthread_mutex_lock(&f.send_lock);
  int fd = f.fd;
  __atomic_store_n(&f.fd, -1, __ATOMIC_RELEASE);
  f.out_len = f.out_done = f.held_len = 0;
  f.out_records = 0;
  f.out_count = f.lost = 0;
  pthread_mutex_unlock(&f.send_lock);
  if (fd >= 0) {
    close(fd);
    follower_count.fetch_sub(1);
  }
}

// At the program's end: what the followers' sockets still take, then the
// count of what they did not get.
static void follow_at_exit() {
  for (follower &f : followers) {
    if (__atomic_load_n(&f.fd, __ATOMIC_ACQUIRE) < 0) continue;
    pthread_mutex_lock(&f.send_lock);
    if (f.fd >= 0) {
      follow_send(f);
      unsigned long long unsent = f.out_records + f.out_count + f.lost + (f.held_len ? 1 : 0) +
                                  ring_unread(&f.cursor);
      if (unsent) {
        char line[64];  // the count has its room
        int n = not_sent_line(line, sizeof line, f.json, unsent);
        send(f.fd, line, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      f.out_len = f.out_done = f.held_len = 0;
      f.out_records = 0;
      f.out_count = f.lost = 0;
      for (std::uint64_t &next : f.cursor.next) next = ~std::uint64_t{0} >> 1;  // nothing more
    }
    pthread_mutex_unlock(&f.send_lock);
  }
}

// A new follower: the ring's records, then every record from now on, with
// no record between the two missed or sent twice (its place in each buffer
// is where RING's listing would begin).
static void take_follower(int fd, bool json) {
  follower *free = nullptr;
  for (follower &f : followers)
    if (f.fd < 0 && !free) free = &f;
  if (!free) {
    static const char busy[] = "Too many followers\n";
    send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
    return;
  }
  follower &f = *free;
  if (!f.out) f.out = static_cast<char *>(std::malloc(follow_out_size));
  if (!f.held) f.held = static_cast<char *>(std::malloc(follow_line_most));
  if (!f.out || !f.held) {
    close(fd);
    return;
  }
  socklen_t len = sizeof f.sndbuf;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &f.sndbuf, &len) != 0) f.sndbuf = 0;
  if (!follow_exit_set) follow_exit_set = std::atexit(follow_at_exit) == 0;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  pthread_mutex_lock(&f.send_lock);
  f.out_len = f.out_done = f.held_len = 0;
  f.out_records = 0;
  f.out_count = f.lost = 0;
  f.full = false;
  f.json = json;
  ring_cursor_at_list(&f.cursor);
  __atomic_store_n(&f.fd, fd, __ATOMIC_RELEASE);
  follower_count.fetch_add(1);
  pthread_mutex_unlock(&f.send_lock);
}

// ===== Requests =====

// Reads the request line, within a second; false when none came whole.
static bool read_request(int fd, char (&line)[request_max]) {
  std::size_t n = 0;
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (n + 1 < sizeof line) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left = 1000 - (now.tv_sec - start.tv_sec) * 1000 - (now.tv_nsec - start.tv_nsec) / 1000000;
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) return false;
    ssize_t k = recv(fd, line + n, sizeof line - 1 - n, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return false;
    n += static_cast<std::size_t>(k);
    line[n] = '\0';
    if (char *end = std::strchr(line, '\n')) {
      *end = '\0';
      return true;
    }
  }
  return false;
}

// "PID PROGRAM STATE": a state read without the monitor's locks, so that a
// status never waits for the program or changes what it does.
static void status_answer(char *buf, std::size_t size) {
  char label[64];
  bool stopped = prompt_label(label, sizeof label);
  for (char *c = label; *c; c++)  // one line, whatever the label holds
    if (static_cast<unsigned char>(*c) < ' ' || *c == 127) *c = '?';
  // Not under peer_lock, which a write to a slow operator holds for seconds;
  // an operator who has hung up is let go by this thread at once.
  bool connected = peer_present.load();
  // A crash that waits for an operator is held there, for the prompt of its
  // fault (fault.cpp) that opens when one comes.
  if (!stopped && !connected && crash_waiting.load()) {
    stopped = true;
    std::snprintf(label, sizeof label, "FAULT");
  }
  std::snprintf(buf, size, "%ld %s %s%s\n", static_cast<long>(getpid()), program,
                stopped ? state_stopped : connected ? state_connected : state_running,
                stopped ? label : "");
}

// The break-in, for the operator's own client (their Ctrl-C while the
// program runs).
static const char *break_answer(pid_t asker) {
  pthread_mutex_lock(&peer_lock);
  bool theirs = peer_fd >= 0 && !peer_gone && peer_pid == asker;
  pthread_mutex_unlock(&peer_lock);
  if (!theirs) return break_refused_answer;
  switch (publish_break(false)) {
    case break_set: return break_set_answer;
    case break_pending: return break_pending_answer;
    default: return break_at_prompt_answer;
  }
}

// Answers a request; false when the connection has become a non-stop
// session (it stays open).
static bool answer_request(int fd, pid_t asker) {
  char line[request_max], answer[160];
  if (!read_request(fd, line)) return true;
  bool quiet = std::strcmp(line, request_nonstop_quiet) == 0;
  if (quiet || std::strcmp(line, request_nonstop) == 0) {
    take_peer(fd, asker, true, quiet);
    return false;
  }
  bool json = std::strcmp(line, request_follow_json) == 0;
  if (json || std::strcmp(line, request_follow) == 0) {
    take_follower(fd, json);
    return false;
  }
  if (std::strcmp(line, request_status) == 0)
    status_answer(answer, sizeof answer);
  else if (std::strcmp(line, request_break) == 0)
    std::snprintf(answer, sizeof answer, "%s\n", break_answer(asker));
  else
    std::snprintf(answer, sizeof answer, "unknown request\n");
  send(fd, answer, std::strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
  return true;
}

// ===== The listener =====

// A small file of /proc, whole, into buf; false when it cannot be read.
static bool read_small_file(const char *path, char *buf, std::size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t n = 0;
  ssize_t k;
  while (n + 1 < size && ((k = read(fd, buf + n, size - 1 - n)) > 0 || (k < 0 && errno == EINTR)))
    if (k > 0) n += static_cast<std::size_t>(k);
  close(fd);
  buf[n] = '\0';
  return n > 0;
}

// Root may take the console of a program of another user where the system
// would let it read that program's memory anyway: it holds CAP_SYS_PTRACE
// (its effective set, as /proc says now), and Yama does not forbid every
// attach (ptrace_scope 3).
static bool root_may_trace(pid_t pid) {
  static char buf[8192];  // the listening thread's alone
  if (read_small_file("/proc/sys/kernel/yama/ptrace_scope", buf, sizeof buf) && buf[0] == '3')
    return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
  if (!read_small_file(path, buf, sizeof buf)) return false;
  const char *eff = std::strstr(buf, "\nCapEff:");
  if (!eff) return false;
  char *end;
  unsigned long long caps = std::strtoull(eff + 8, &end, 16);  // after "\nCapEff:"
  if (end == eff + 8) return false;
  constexpr int cap_sys_ptrace = 19;  // <linux/capability.h>
  return (caps >> cap_sys_ptrace) & 1;
}

// The peers taken: the user the program listens as, and root with the
// right to trace it.
static bool peer_accepted(const ucred &cred) {
  if (cred.uid == listen_uid) return true;
  return cred.uid == 0 && root_may_trace(cred.pid);
}

// A new connection: an operator, or a request.  Of other users' peers
// nothing is taken or answered.
static void take_connection(int fd, const sockaddr_un &addr, socklen_t addr_len) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      !peer_accepted(cred)) {
    close(fd);
    return;
  }
  if (is_request_address(addr, addr_len)) {
    if (answer_request(fd, cred.pid)) close(fd);
    return;
  }
  take_peer(fd, cred.pid);
}

// ===== A non-stop session =====
// The listening thread reads the session's input while no prompt is open,
// into the buffer that a prompt reads from too, so that a line that a stop
// finds there is that prompt's.  Each whole line is a command, run under
// the monitor's lock (nonstop_begin), which no checkpoint opens a prompt
// without: a line is either run here, before any stop, or read by the
// stop's prompt, never both.

static bool (*session_command)();  // runs one line of the session (commands.h)
static void (*session_prepare)();  // before the lock is taken (backtrace.h's bt_load)

void socket_set_session_runner(void (*prepare)(), bool (*run)()) {
  session_prepare = prepare;
  session_command = run;
}

bool socket_listener_thread() { return on_listener; }

// Reads what the session has sent into the buffer, without waiting.  With
// peer_lock held, while no prompt reads it.
static void pull_input() {
  if (peer_eof || peer_reading) return;
  if (peer_pos > 0) {
    std::memmove(peer_buf, peer_buf + peer_pos, peer_len - peer_pos);
    peer_len -= peer_pos;
    peer_pos = 0;
  }
  if (peer_len == sizeof peer_buf) return;
  ssize_t k = recv(peer_fd, peer_buf + peer_len, sizeof peer_buf - peer_len, MSG_DONTWAIT);
  if (k > 0) peer_len += static_cast<std::size_t>(k);
  else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) peer_eof = true;
}

// The prompt of a session that runs, after its greeting, each answer and
// each batch of records sent while it waits.
static const char running_prompt[] = "\nDBG>> ";

// True when the next line of the session is a BT command, which needs what
// the prepare step loads: the first BT in a process loads it, not every
// session's first line.
static bool names_bt() {
  pthread_mutex_lock(&peer_lock);
  std::size_t i = peer_pos;
  while (i < peer_len && (peer_buf[i] == ' ' || peer_buf[i] == '\t')) i++;
  bool bt = i + 1 < peer_len && (peer_buf[i] | 0x20) == 'b' && (peer_buf[i + 1] | 0x20) == 't';
  pthread_mutex_unlock(&peer_lock);
  return bt;
}

// One turn of the non-stop session `serial`: its greeting, its whole lines
// run one by one, then the output that waits.  The session ends after GO,
// QUIT or the end of its input.
static void session_turn(unsigned serial) {
  for (;;) {
    pthread_mutex_lock(&peer_lock);
    bool ours = peer_nonstop && serial == peer_serial && peer_fd >= 0 && !peer_gone;
    if (ours) pull_input();
    // A line longer than the buffer is run too: the command loop consumes it.
    bool line = ours && (peer_eof || peer_len - peer_pos == sizeof peer_buf ||
                         std::memchr(peer_buf + peer_pos, '\n', peer_len - peer_pos));
    bool greet = ours && greet_due;
    pthread_mutex_unlock(&peer_lock);
    if (!ours || (!line && !greet)) break;
    // Loading waits for the dynamic loader's lock: never while a prompt
    // holds threads, one of which may hold it.
    if (line && session_prepare && !halt_published() && names_bt()) session_prepare();
    if (!nonstop_begin()) return;  // a prompt is open: the lines are its own
    pthread_mutex_lock(&peer_lock);
    send_queued();  // records between answers
    if (greet) {
      greet_due = false;
      static const char hello[] = "\nRUNNING";
      send_locked(hello, sizeof hello - 1);
    }
    pthread_mutex_unlock(&peer_lock);
    bool ended = line && session_command();
    std::fflush(dbg_stream);
    pthread_mutex_lock(&peer_lock);
    if (ended) {
      if (serial == peer_serial && peer_nonstop) drop_peer();
    } else {
      send_queued();
      send_locked(running_prompt, sizeof running_prompt - 1);
    }
    pthread_mutex_unlock(&peer_lock);
    nonstop_end();
    if (ended) return;
  }
  // Records that came while the operator waits: sent, and the prompt again.
  // Under the lock, so that a stop's message is never taken for a record: a
  // checkpoint that stops holds the lock from its message to its prompt,
  // which sends the message itself.
  pthread_mutex_lock(&queue_lock);
  bool waiting = queue_len > 0 || queue_lost > 0;
  pthread_mutex_unlock(&queue_lock);
  if (!waiting || !nonstop_begin()) return;
  pthread_mutex_lock(&peer_lock);
  if (peer_nonstop && serial == peer_serial && !greet_due && send_queued())
    send_locked(running_prompt, sizeof running_prompt - 1);
  pthread_mutex_unlock(&peer_lock);
  nonstop_end();
}

void socket_prompt_closing(bool quit) {
  pthread_mutex_lock(&peer_lock);
  if (peer_nonstop && serving()) {
    // Back to running, said by the listening thread once the prompt has
    // closed, so that what the operator does next finds the program running.
    if (quit) drop_peer();
    else greet_due = true;
  }
  pthread_mutex_unlock(&peer_lock);
  wake_listener();  // the session's lines are the listener's again
}

// Posted by the listening thread once it runs (start_listener waits for it).
static sem_t listener_running;

// Takes connections, and watches the operator's for a hang-up while the
// program runs (the prompt's own reads see it at a prompt); runs a non-stop
// session's commands.
static void *listen_loop(void *) {
  monitor_thread_start();
  on_listener = true;
  sem_post(&listener_running);
  unsigned waiting = 0;  // an operator who has left but could not be let go yet
  int again_ms = 1;      // when they are looked at again
  for (;;) {
    pollfd p[3 + followers_most] = {{listen_fd, POLLIN, 0}, {-1, POLLRDHUP, 0}, {wake_pipe[0], POLLIN, 0}};
    // The followers: their hang-up, and the records that wait for them.
    bool follow_waits = false, following = false;
    for (int i = 0; i < followers_most; i++) {
      follower &f = followers[i];
      p[3 + i] = {-1, POLLRDHUP, 0};
      if (__atomic_load_n(&f.fd, __ATOMIC_ACQUIRE) < 0) continue;
      p[3 + i].fd = f.fd;
      following = true;
      pthread_mutex_lock(&f.send_lock);
      if (follow_send(f)) follow_waits = true;
      pthread_mutex_unlock(&f.send_lock);
    }
    unsigned serial = 0;
    bool nonstop = false, halted = halt_published();
    pthread_mutex_lock(&peer_lock);
    if (peer_fd >= 0 && !peer_gone) serial = peer_serial;
    nonstop = serial && peer_nonstop;
    if (nonstop) {
      // Its input while no prompt reads it; at a prompt, the wake when it closes.
      if (!halted && !peer_eof) {
        p[1].fd = peer_fd;
        p[1].events = POLLIN | POLLRDHUP;
      }
    } else if (serial && serial != waiting) {
      p[1].fd = peer_fd;
    }
    pthread_mutex_unlock(&peer_lock);
    if (nonstop) session_turn(serial);
    // One who has left is looked at again shortly, soon at first (a prompt
    // reading their last GO closes in a moment), then less often.
    bool again = serial && serial == waiting && !nonstop;
    int timeout = again ? again_ms : nonstop && halted ? 100 : -1;
    // With followers the buffers are looked at again shortly, soon while
    // records come or a socket is full (a socket says nothing when it has
    // room again short of its reserve): no writer wakes the listener.
    int follow_ms = follow_waits ? 1 : 5;
    if (following && (timeout < 0 || timeout > follow_ms)) timeout = follow_ms;
    int ready = poll(p, 3 + followers_most, timeout);
    if (ready < 0) continue;
    for (int i = 0; i < followers_most; i++)
      if (p[3 + i].fd >= 0 && (p[3 + i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
        drop_follower(followers[i]);
    if (p[2].revents & POLLIN) {
      char drained[64];
      while (read(wake_pipe[0], drained, sizeof drained) > 0) {
      }
    }
    // A session's input and its end are its next turn's.
    if (!nonstop && (again || (serial && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR))))) {
      waiting = end_left_operator(serial) ? 0 : serial;
      again_ms = !waiting ? 1 : again_ms < 32 ? again_ms * 2 : 50;
    }
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_un addr = {};
    socklen_t addr_len = sizeof addr;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&addr), &addr_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        poll(nullptr, 0, 100);  // out of descriptors: try again shortly
      continue;
    }
    fd = fd_above_std(fd);
    if (fd >= 0) take_connection(fd, addr, addr_len);
  }
  return nullptr;
}

void remove_socket_file() {
  struct stat st;
  if (getpid() == sock_owner && lstat(sock_path, &st) == 0 && st.st_ino == sock_ino)
    unlink(sock_path);
}

// True when something listens at path: a connection is taken there.
static bool socket_alive(const sockaddr_un &addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool alive = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ||
               errno != ECONNREFUSED;
  close(fd);
  return alive;
}

// Makes the listening socket at path with mode 0600 before anyone can reach
// it: bound in a private folder (mode 0700) beside path, then renamed into
// place, which also replaces a stale socket file.  -1 on failure.
static int make_socket(const char *path) {
  const char *slash = std::strrchr(path, '/');
  std::size_t dir_len = slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
  char dir[sizeof sock_path], tmp[sizeof sock_path + 4];
  if (dir_len + 12 >= sizeof dir) return -1;  // dir/.dbgXXXXXX/s must fit an address
  std::memcpy(dir, path, dir_len);
  std::strcpy(dir + dir_len, ".dbgXXXXXX");
  if (!mkdtemp(dir)) return -1;
  std::snprintf(tmp, sizeof tmp, "%s/s", dir);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, tmp, std::strlen(tmp) + 1);
  int fd = fd_above_std(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            chmod(tmp, 0600) == 0 && listen(fd, 8) == 0 && rename(tmp, path) == 0;
  if (!ok) {
    if (fd >= 0) close(fd);
    unlink(tmp);
    fd = -1;
  }
  rmdir(dir);
  return fd;
}

// The socket at its known place: PID.sock in the user's folder of sockets
// (socket_place.h), which is made when it is not there.  False, with the
// path for the message, when there is no such folder.
static bool known_place(char (&path)[sizeof sock_path]) {
  char folder[sizeof sock_path];
  int error = socket_folder(folder, sizeof folder, true);
  if (!socket_path_of(folder, getpid(), path, sizeof path))
    std::snprintf(path, sizeof path, "%s", folder);
  return error == 0 && socket_path_of(folder, getpid(), path, sizeof path);
}

// The program's name for status: the file name of what runs (a server may
// rewrite its command line), one line of printable characters.
static void name_program() {
  char exe[256];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    std::snprintf(program, sizeof program, "%s", program_invocation_short_name);
  } else {
    exe[n] = '\0';
    static const char deleted[] = " (deleted)";  // replaced since it started
    std::size_t len = static_cast<std::size_t>(n);
    if (len > sizeof deleted - 1 && std::strcmp(exe + len - (sizeof deleted - 1), deleted) == 0)
      exe[len - (sizeof deleted - 1)] = '\0';
    const char *slash = std::strrchr(exe, '/');
    const char *name = slash ? slash + 1 : exe;
    std::size_t k = std::strlen(name) < sizeof program - 1 ? std::strlen(name) : sizeof program - 1;
    std::memcpy(program, name, k);
    program[k] = '\0';
  }
  for (char *c = program; *c; c++)
    if (static_cast<unsigned char>(*c) <= ' ' || *c == 127) *c = '?';
  if (!program[0]) std::snprintf(program, sizeof program, "?");
}

static FILE *socket_open(const char *path) {
  if (listen_fd >= 0) return null_stream();  // not reached: the console is chosen once
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  struct stat st;
  char place[sizeof sock_path];
  if (!*path) {  // DBG_CONSOLE=unix
    if (!known_place(place)) {
      std::fprintf(stderr, "monitor: cannot listen at %s\n", place);
      return nullptr;
    }
    path = place;
  }
  if (std::strlen(path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "monitor: cannot listen at %s\n", path);
    return nullptr;
  }
  std::strcpy(addr.sun_path, path);
  if (lstat(path, &st) == 0 && (!S_ISSOCK(st.st_mode) || socket_alive(addr))) {
    std::fprintf(stderr, "monitor: console %s in use\n", path);
    return nullptr;
  }
  listen_fd = make_socket(path);
  if (listen_fd < 0) {
    std::fprintf(stderr, "monitor: cannot listen at %s\n", path);
    return nullptr;
  }
  std::strcpy(sock_path, path);
  sock_owner = getpid();
  sock_ino = lstat(path, &st) == 0 ? st.st_ino : 0;
  sock_known = path == place;
  listen_uid = geteuid();
  name_program();
  static bool exit_handler;  // once, also when a child of fork listens again
  if (!exit_handler) std::atexit(remove_socket_file);
  exit_handler = true;

  cookie_io_functions_t io = {nullptr, peer_write, nullptr, nullptr};
  sock_stream = fopencookie(nullptr, "w", io);
  if (sock_stream)
    setvbuf(sock_stream, nullptr, _IONBF, 0);  // nothing kept for an operator who connects later
  return sock_stream;
}

// Starts the listener, once the settings are published: a connection
// before that waits in the socket's queue.
void start_listener() {
  if (listen_fd < 0 || listener_started) return;
  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  listener_started = true;
  // The records' marks for a non-stop session.
  static const record_hooks hooks = {record_begin, record_end};
  records_hook(&hooks);
  // The listener takes no signal meant for the host's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sem_init(&listener_running, 0, 0);
  bool ok = pthread_create(&t, &attr, listen_loop, nullptr) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!ok) return;
  pthread_setname_np(t, "dbg-console");
  // The thread's start is over before the host goes on: a fork right after
  // dbg_init then finds no part of it half done, such as an allocator lock
  // that its start holds (which the child, whose listener starts a thread
  // of its own, would wait for for ever).
  while (sem_wait(&listener_running) != 0 && errno == EINTR) {
  }
}

static long monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool socket_wait_operator(long *ms_left) {
  if (!listener_started || *ms_left <= 0) return false;  // no one could connect
  crash_waiting.store(true);  // listed so from the moment the message says so
  std::fprintf(stderr, "monitor: waiting %ld s for an operator at %s\n", (*ms_left + 999) / 1000,
               sock_path);
  std::fflush(stderr);
  long start = monotonic_ms(), waited = 0;
  while (!peer_present.load() && waited < *ms_left) {
    timespec nap = {0, 10 * 1000000L};
    nanosleep(&nap, nullptr);
    waited = monotonic_ms() - start;
  }
  crash_waiting.store(false);
  bool came = peer_present.load();
  *ms_left = came && waited < *ms_left ? *ms_left - waited : 0;
  return came;
}

// The child of a fork: the listening socket and the operator's connection
// are the parent's.  The child closes its copies (never shutting the
// connection down, which would end it for the parent too), and its exit
// leaves the socket file to the parent (remove_socket_file).  The lock is made
// anew: a thread of the parent may have held it.  Output to the socket's
// stream is dropped from now on, until the child listens at a socket of its
// own (socket_listen_in_child).
bool socket_after_fork() {
  pthread_mutex_init(&peer_lock, nullptr);
  pthread_cond_init(&peer_changed, nullptr);
  if (listen_fd >= 0) close(listen_fd);
  listen_fd = -1;
  peer_present.store(false);
  if (peer_fd >= 0) close(peer_fd);
  peer_fd = -1;
  peer_gone = peer_reading = false;
  peer_pos = peer_len = 0;
  peer_nonstop = false;
  nonstop_present.store(false);
  pthread_mutex_init(&queue_lock, nullptr);
  queue_len = 0;
  queue_lost = 0;
  for (int &fd : wake_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  for (follower &f : followers) {  // the parent's followers
    pthread_mutex_init(&f.send_lock, nullptr);
    if (f.fd >= 0) close(f.fd);
    f.fd = -1;
    f.out_len = f.out_done = f.held_len = 0;
    f.out_records = 0;
    f.out_count = f.lost = 0;
  }
  follower_count.store(0);
  crash_waiting.store(false);
  listener_started = false;  // the parent's thread
  return sock_known;
}

// A stream of its own too: the parent's may have been locked by one of its
// threads at the fork.
FILE *socket_listen_in_child() {
  FILE *out = socket_open("");
  if (out) start_listener();
  return out;
}

static bool socket_at_terminal() { return false; }
static bool socket_has_operator() { return peer_present.load(); }
static bool socket_terminal_streams(FILE **, FILE **) { return false; }

const console_backend socket_backend = {"unix",
                                        socket_open,
                                        socket_read_byte,
                                        socket_at_terminal,
                                        socket_terminal_streams,
                                        socket_has_operator};

}  // namespace monitor
