// SPDX-License-Identifier: MIT
// stamp.cpp -- the stamp of trace records (STAMP): the local time to the
// microsecond and the kernel's id of the recording thread, put before the
// record's label on the console, in the trace file and in the ring.
#include "stamp.h"

#include <cstring>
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

// The text of the last second stamped, "YYYY-MM-DD HH:MM:SS": a record is
// written under the monitor's lock, so one copy serves, and the C library's
// conversion runs once a second at most.
static time_t last_second = -1;
static char second_text[32];
static std::size_t second_len;

std::size_t stamp_text(char *buf) {
  char *p = buf;
  if (record_stamp & stamp_time) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != last_second) {
      tm local;
      second_len = localtime_r(&now.tv_sec, &local)
                       ? std::strftime(second_text, sizeof second_text, "%Y-%m-%d %H:%M:%S", &local)
                       : 0;
      last_second = second_len ? now.tv_sec : -1;
    }
    if (second_len) {
      std::memcpy(p, second_text, second_len);
      p += second_len;
      *p++ = '.';
      p = put_digits(p, now.tv_nsec / 1000, 6);
      *p++ = ' ';
    }
  }
  if (record_stamp & stamp_thread) {
    unsigned tid = static_cast<unsigned>(thread_id());
    int width = 1;
    for (unsigned rest = tid / 10; rest; rest /= 10) width++;
    *p++ = '[';
    p = put_digits(p, static_cast<long>(tid), width);
    *p++ = ']';
    *p++ = ' ';
  }
  *p = '\0';
  return static_cast<std::size_t>(p - buf);
}

}  // namespace monitor
