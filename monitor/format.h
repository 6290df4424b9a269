// format.h -- the address format, and printf with it.
#ifndef MONITOR_FORMAT_H
#define MONITOR_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace monitor {

// An address as the monitor prints it: 2 * sizeof(void*) upper-case digits.
struct addr_text {
  char s[2 * sizeof(void *) + 1];
};
addr_text atext(const void *p);

// printf into a stream, %p written in the monitor's address format.
int dbg_vfprintf(FILE *f, const char *format, va_list args);
// The same into a buffer, as vsnprintf: the length of the whole text, which
// fits when it is less than size; -1 on a conversion error.
int dbg_vsnprintf(char *buf, std::size_t size, const char *format, va_list args);

}  // namespace monitor

#endif  // MONITOR_FORMAT_H
