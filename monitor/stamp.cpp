// SPDX-License-Identifier: MIT
// stamp.cpp -- the stamp of trace records (STAMP): the local time to the
// microsecond and the kernel's id of the recording thread, put before the
// record's label on the console, in the trace file and in the ring.
#include "stamp.h"

#include <cstring>
#include <atomic>
#include <ctime>

#include "threads.h"

namespace monitor {


static const char stamp_letters[] = "OTIB";  // in the order of the stamp codes

int stamp_of_letter(int ch) {
  if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
  const char *hit = ch > 0 && ch < 256 ? std::strchr(stamp_letters, ch) : nullptr;
  return hit ? static_cast<int>(hit - stamp_letters) : -1;
}

char stamp_letter(int stamp) { return stamp_letters[stamp & 3]; }

// Writes value in exactly `width` decimal digits (the lowest ones).
static char *put_digits(char *p, long value, int width) {
  for (int i = width - 1; i >= 0; i--, value /= 10) p[i] = static_cast<char>('0' + value % 10);
  return p + width;
}

// Writes "[TID] " of the calling thread.
static char *put_thread(char *p) {
  unsigned tid = static_cast<unsigned>(thread_id());
  int width = 1;
  for (unsigned rest = tid / 10; rest; rest /= 10) width++;
  *p++ = '[';
  p = put_digits(p, static_cast<long>(tid), width);
  *p++ = ']';
  *p++ = ' ';
  return p;
}

// The text of the last second stamped, "YYYY-MM-DD HH:MM:SS": a record is
// written under the monitor's lock, so one copy serves, and the C library's
// conversion runs once a second at most.
static time_t last_second = -1;
static std::atomic<long> utc_offset;  // of the local time last converted (s)
static char second_text[32];
static std::size_t second_len;

std::size_t stamp_text(char *buf) { return stamp_text(buf, record_stamp); }

std::size_t stamp_text(char *buf, int stamp) {
  char *p = buf;
  if (stamp & stamp_time) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != last_second) {
      tm local;
      second_len = localtime_r(&now.tv_sec, &local)
                       ? std::strftime(second_text, sizeof second_text, "%Y-%m-%d %H:%M:%S", &local)
                       : 0;
      last_second = second_len ? now.tv_sec : -1;
      if (second_len) utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
    }
    if (second_len) {
      std::memcpy(p, second_text, second_len);
      p += second_len;
      *p++ = '.';
      p = put_digits(p, now.tv_nsec / 1000, 6);
      *p++ = ' ';
    }
  }
  if (stamp & stamp_thread) p = put_thread(p);
  *p = '\0';
  return static_cast<std::size_t>(p - buf);
}

// The last second that this thread stamped, as text: a record made
// outside the monitor's lock stamps with a cache of its own thread's.
static thread_local long long own_second __attribute__((tls_model("initial-exec"))) = -1;
static thread_local char own_second_text[32] __attribute__((tls_model("initial-exec")));
static thread_local unsigned char own_second_len __attribute__((tls_model("initial-exec")));

std::size_t stamp_text_real(char *buf, int stamp, std::int64_t real_ns) {
  char *p = buf;
  if (stamp & stamp_time) {
    long long sec = real_ns / 1'000'000'000;
    if (sec != own_second) {
      time_t t = static_cast<time_t>(sec);
      tm local;
      std::size_t n = localtime_r(&t, &local)
                          ? std::strftime(own_second_text, sizeof own_second_text, "%Y-%m-%d %H:%M:%S", &local)
                          : 0;
      own_second_len = static_cast<unsigned char>(n);
      own_second = n ? sec : -1;
      if (n) utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
    }
    if (own_second_len) {
      std::memcpy(p, own_second_text, own_second_len);
      p += own_second_len;
      *p++ = '.';
      p = put_digits(p, static_cast<long>(real_ns % 1'000'000'000 / 1000), 6);
      *p++ = ' ';
    }
  }
  if (stamp & stamp_thread) p = put_thread(p);
  *p = '\0';
  return static_cast<std::size_t>(p - buf);
}

// Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
static void civil(long long days, int *y, int *m, int *d) {
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long doe = days - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

std::size_t stamp_text_at(char *buf, int stamp, long long sec, long usec, int tid, bool may_lock) {
  char *p = buf;
  if (stamp & stamp_time) {
    char text[32];
    std::size_t len = 0;
    time_t t = static_cast<time_t>(sec);
    tm local;
    if (may_lock && localtime_r(&t, &local)) {
      len = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
      utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
    } else {
      long long at = sec + utc_offset.load(std::memory_order_relaxed);
      long long days = (at >= 0 ? at : at - 86399) / 86400, rest = at - days * 86400;
      int y, m, d;
      civil(days, &y, &m, &d);
      char *q = put_digits(text, y, 4);
      *q++ = '-';
      q = put_digits(q, m, 2);
      *q++ = '-';
      q = put_digits(q, d, 2);
      *q++ = ' ';
      q = put_digits(q, static_cast<long>(rest / 3600), 2);
      *q++ = ':';
      q = put_digits(q, static_cast<long>(rest / 60 % 60), 2);
      *q++ = ':';
      q = put_digits(q, static_cast<long>(rest % 60), 2);
      len = static_cast<std::size_t>(q - text);
    }
    if (len) {
      std::memcpy(p, text, len);
      p += len;
      *p++ = '.';
      p = put_digits(p, usec, 6);
      *p++ = ' ';
    }
  }
  if (stamp & stamp_thread) {
    unsigned id = static_cast<unsigned>(tid);
    int width = 1;
    for (unsigned rest = id / 10; rest; rest /= 10) width++;
    *p++ = '[';
    p = put_digits(p, static_cast<long>(id), width);
    *p++ = ']';
    *p++ = ' ';
  }
  *p = '\0';
  return static_cast<std::size_t>(p - buf);
}

}  // namespace monitor
