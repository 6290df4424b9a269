// stamp.cpp -- the stamp of trace records (STAMP): the local time to the
// microsecond and the kernel's id of the recording thread, put before the
// record's label on the console, in the trace file and in the ring.
#include "stamp.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "threads.h"

namespace monitor {

int record_stamp = stamp_off;

static const char stamp_letters[] = "OTIB";  // in the order of the stamp codes

int stamp_of_letter(int ch) {
  if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
  const char *hit = ch > 0 && ch < 256 ? std::strchr(stamp_letters, ch) : nullptr;
  return hit ? static_cast<int>(hit - stamp_letters) : -1;
}

char stamp_letter(int stamp) { return stamp_letters[stamp & 3]; }

// Appends by snprintf at buf + *n, never past stamp_max.
template <class... Args>
static void append(char *buf, std::size_t *n, const char *format, Args... args) {
  int k = std::snprintf(buf + *n, stamp_max - *n, format, args...);
  if (k > 0) *n += static_cast<std::size_t>(k) < stamp_max - *n ? static_cast<std::size_t>(k)
                                                                 : stamp_max - 1 - *n;
}

std::size_t stamp_text(char *buf) {
  std::size_t n = 0;
  buf[0] = '\0';
  if (record_stamp & stamp_time) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    if (localtime_r(&now.tv_sec, &local)) {
      n = std::strftime(buf, stamp_max, "%Y-%m-%d %H:%M:%S", &local);
      append(buf, &n, ".%06ld ", now.tv_nsec / 1000);
    }
  }
  if (record_stamp & stamp_thread)
    append(buf, &n, "[%d] ", thread_id());
  return n;
}

}  // namespace monitor
