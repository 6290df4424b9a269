// SPDX-License-Identifier: MIT
// jsonstr.cpp -- JSON strings valid whatever the bytes (jsonstr.h).
#include "jsonstr.h"

#include <cstring>

namespace monitor {

// The length of the valid UTF-8 sequence at s (n bytes left), or 0: no
// overlong form, no surrogate, nothing above U+10FFFF.
static std::size_t utf8_length(const unsigned char *s, std::size_t n) {
  unsigned char c = s[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) len = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  else return 0;
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < len; i++)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return len;
}

std::size_t json_escape(char *out, std::size_t room, const char *text, std::size_t len,
                        std::size_t *taken) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  std::size_t i = 0, o = 0;
  while (i < len) {
    // The plain run up to the next byte that needs a look.
    std::size_t run = i;
    while (run < len && s[run] >= 0x20 && s[run] < 0x80 && s[run] != '"' && s[run] != '\\') run++;
    if (run > i) {
      std::size_t n = run - i <= room - o ? run - i : room - o;
      std::memcpy(out + o, s + i, n);
      o += n;
      i += n;
      if (i < run) break;
      continue;
    }
    unsigned char c = s[i];
    char esc[6];
    std::size_t n = 2, from = 1;
    esc[0] = '\\';
    switch (c) {
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      case '\n': esc[1] = 'n'; break;
      case '\t': esc[1] = 't'; break;
      case '\r': esc[1] = 'r'; break;
      case '\b': esc[1] = 'b'; break;
      case '\f': esc[1] = 'f'; break;
      default: {
        std::size_t u = c >= 0x80 ? utf8_length(s + i, len - i) : 0;
        if (u) {  // a whole character, as it is
          if (u > room - o) goto full;
          std::memcpy(out + o, s + i, u);
          o += u;
          i += u;
          continue;
        }
        // A control character, or a byte that is not part of valid UTF-8.
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = hex[c >> 4];
        esc[5] = hex[c & 15];
        n = 6;
      }
    }
    if (n > room - o) break;
    std::memcpy(out + o, esc, n);
    o += n;
    i += from;
  }
full:
  *taken = i;
  return o;
}

std::size_t json_string(char *buf, std::size_t size, const char *text, std::size_t len, bool *cut) {
  if (size < 3) {
    if (size) buf[0] = '\0';
    *cut = true;
    return 0;
  }
  buf[0] = '"';
  std::size_t taken = 0;
  std::size_t n = 1 + json_escape(buf + 1, size - 3, text, len, &taken);
  buf[n++] = '"';
  buf[n] = '\0';
  *cut = taken < len;
  return n;
}

}  // namespace monitor
