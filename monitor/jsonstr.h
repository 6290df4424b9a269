// SPDX-License-Identifier: MIT
// jsonstr.h -- JSON strings that are valid whatever the bytes: control
// characters escaped, and each byte that is not part of valid UTF-8 written
// as \u00XX.  No state and no other part of the monitor: the client
// (monitor-console) uses it as well.
#ifndef MONITOR_JSONSTR_H
#define MONITOR_JSONSTR_H

#include <cstddef>

namespace monitor {

// The body of a JSON string (no quotes) for text[0, len) into out, at most
// room bytes, whole characters and escapes only; returns the bytes written,
// and in *taken the bytes of text that they stand for.
std::size_t json_escape(char *out, std::size_t room, const char *text, std::size_t len,
                        std::size_t *taken);

// A whole JSON string (quotes included) into buf: at most size - 1 bytes,
// NUL-terminated, cut between characters, the closing quote always there
// (size >= 3).  Returns its length; *cut when not all of text fitted.
std::size_t json_string(char *buf, std::size_t size, const char *text, std::size_t len, bool *cut);

}  // namespace monitor

#endif  // MONITOR_JSONSTR_H
