// SPDX-License-Identifier: MIT
// transcript.cpp -- reading transcript files, and matching their texts
// against a run's (transcript.h has the format).
#include "transcript.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace transcripts {
namespace {

// Neighbouring literals are merged into one piece, and a capture piece always has an empty text.
// decode relies on this when it takes rep[0] as the whole text of a repetition.
void add_text(text_template &t, const std::string &s) {
  if (s.empty()) return;
  if (t.empty() || !t.back().capture.empty()) t.push_back({"", ""});
  t.back().text += s;
}

// Only "dir" must match exactly; the others are prefixes, so addr, addr1 and address all pass.
bool capture_name(const std::string &name) {
  return name == "dir" || name.rfind("addr", 0) == 0 || name.rfind("tid", 0) == 0 ||
         name.rfind("num", 0) == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Decodes s[at, end) into t: escapes and {{...}}; the text inside a
// repetition has escapes only (placeholders == false).
void decode(const std::string &s, std::size_t at, std::size_t end, text_template &t,
            std::string &problem, bool placeholders = true) {
  // Literal text gathers here and reaches t only at a capture or at the normal end, so an error
  // return drops whatever followed the last capture.
  std::string lit;
  while (at < end) {
    char c = s[at];
    // A backslash that is the last character in range starts no escape and is kept as it stands.
    if (c == '\\' && at + 1 < end) {
      char e = s[at + 1];
      at += 2;
      switch (e) {
        case 's': lit += ' '; break;
        case 't': lit += '\t'; break;
        case 'n': lit += '\n'; break;
        case 'r': lit += '\r'; break;
        case '0': lit += '\0'; break;
        case '\\': lit += '\\'; break;
        case '{': lit += '{'; break;
        case 'x': {
          // Exactly two digits are needed, both before end: \x4A gives 4 * 16 + 10 = 74.
          int hi = at < end ? hex_value(s[at]) : -1;
          int lo = at + 1 < end ? hex_value(s[at + 1]) : -1;
          if (hi < 0 || lo < 0) {
            problem = "bad \\x escape";
            return;
          }
          lit += static_cast<char>(hi * 16 + lo);
          at += 2;
          break;
        }
        default:
          problem = std::string("unknown escape \\") + e;
          return;
      }
      continue;
    }
    if (placeholders && c == '{' && s.compare(at, 2, "{{") == 0) {
      // The first }} closes the placeholder, so a repeated text that holds }} itself must spell it
      // with \x7D.
      std::size_t close = s.find("}}", at + 2);
      if (close == std::string::npos || close >= end) {
        problem = "{{ without }}";
        return;
      }
      std::string inner = s.substr(at + 2, close - at - 2);
      // Only a first star with nothing but digits before it makes a repetition: {{2*a*}} gives
      // a*a*, while {{*a}} falls through to the name check and is refused.
      std::size_t star = inner.find('*');
      if (star != std::string::npos && star > 0 &&
          inner.find_first_not_of("0123456789") == star) {
        text_template rep;
        decode(inner, star + 1, inner.size(), rep, problem, false);
        std::string once = rep.empty() ? "" : rep[0].text;
        for (long n = std::strtol(inner.c_str(), nullptr, 10); n > 0; n--) lit += once;
      } else if (capture_name(inner)) {
        // The literal before the capture has to go in first, or the pieces would be out of order.
        add_text(t, lit);
        lit.clear();
        t.push_back({"", inner});
      } else {
        problem = "unknown value {{" + inner + "}}";
        return;
      }
      at = close + 2;
      continue;
    }
    lit += c;
    at++;
  }
  add_text(t, lit);
}

// One line of a section: its template, and whether its newline counts (a
// lone \ at its end says it does not).
void decode_line(const std::string &line, text_template &t, std::string &problem) {
  // The parity of the trailing backslashes decides. One is the marker and is cut off; two are an
  // escaped backslash and the newline stays; three are an escaped backslash followed by the
  // marker.
  std::size_t backslashes = 0;
  while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') backslashes++;
  bool newline = backslashes % 2 == 0;
  decode(line, 0, newline ? line.size() : line.size() - 1, t, problem);
  if (newline) add_text(t, "\n");
}

// Going through add_text joins the literals of successive lines, so a section without captures
// ends up as a single piece.
void append(text_template &to, const text_template &from) {
  for (const piece &p : from) {
    if (p.capture.empty()) add_text(to, p.text);
    else to.push_back(p);
  }
}

}  // namespace

transcript_case parse(const std::string &file_text) {
  transcript_case c;
  std::istringstream in(file_text);
  std::string line;
  text_template *section = nullptr;
  bool input = false;
  bool ended = false;  // after === end, nothing
  int number = 0;
  auto fail = [&](const std::string &why) {
    // The first problem is kept, since later ones may only follow from it.
    if (c.problem.empty()) c.problem = "line " + std::to_string(number) + ": " + why;
  };
  while (std::getline(in, line)) {
    number++;
    std::string problem;
    // Section headers are recognised in every state, so a text line that begins this way has to be
    // escaped, as notation does with \x3D.
    if (line.rfind("=== ", 0) == 0) {
      std::string what = line.substr(4);
      input = false;
      if (what == "end") {
        ended = true;
        section = nullptr;
      } else if (what == "input") {
        input = true;
        section = nullptr;
      } else if (what == "output") {
        section = &c.output;
      } else if (what == "errors") {
        section = &c.errors;
      } else if (what.rfind("file ", 0) == 0) {
        c.files.push_back({what.substr(5), {}});
        // The push_back may move the earlier elements, so the pointer is taken afresh after it;
        // the vector does not grow again before section is reassigned.
        section = &c.files.back().text;
      } else if (what.rfind("after ", 0) == 0) {
        c.after.push_back({what.substr(6), {}});
        section = &c.after.back().text;
      } else {
        fail("unknown section " + what);
      }
      continue;
    }
    // Tested before input and section, so a section opened after the end still cannot take text.
    // Even an empty line is refused here.
    if (ended) {
      fail("text after === end");
    } else if (input) {
      c.input.emplace_back();
      decode_line(line, c.input.back(), problem);
    } else if (section) {
      text_template t;
      decode_line(line, t, problem);
      append(*section, t);
    } else if (line.empty() || line[0] == '#') {
      // Blank lines and # lines are skipped in the header only; inside a section they are text.
      continue;
    } else if (line.rfind("host ", 0) == 0) {
      c.host = line.substr(5);
    } else if (line.rfind("env ", 0) == 0) {
      c.env.emplace_back();
      decode(line, 4, line.size(), c.env.back(), problem);
    } else if (line == "stdin file") {
      c.stdin_file = true;
    } else if (line.rfind("folder ", 0) == 0) {
      c.folders.push_back(line.substr(7));
    } else if (line.rfind("status ", 0) == 0) {
      c.status = std::atoi(line.c_str() + 7);
    } else {
      fail("unknown header line: " + line);
    }
    if (!problem.empty()) fail(problem);
  }
  if (c.host.empty()) fail("no host line");
  return c;
}

// at is the position in got up to which everything matched. For "pid {{tid1}}" against "pid 417",
// the literal moves at to 4, then the three digits are bound and at becomes 7. Surplus text at the
// end of got is not reported; the result merely lacks it.
std::string resolve(const text_template &want, const std::string &got, bindings &values) {
  std::string out;
  std::size_t at = 0;
  bool agrees = true;
  for (const piece &p : want) {
    std::string text = p.text;
    if (!p.capture.empty()) {
      auto known = values.find(p.capture);
      if (known != values.end()) {
        text = known->second;
      } else {
        std::size_t n = 0;
        // An address must be full width and in upper case, 16 digits where pointers have 8 bytes;
        // a shorter run binds nothing.
        if (p.capture.rfind("addr", 0) == 0) {
          while (n < 2 * sizeof(void *) && at + n < got.size() &&
                 std::isxdigit(static_cast<unsigned char>(got[at + n])) &&
                 !std::islower(static_cast<unsigned char>(got[at + n])))
            n++;
          if (n != 2 * sizeof(void *)) n = 0;
        } else if (p.capture != "dir") {
          while (at + n < got.size() && std::isdigit(static_cast<unsigned char>(got[at + n]))) n++;
        }
        // After a mismatch at no longer points at the matching place, so nothing new is bound,
        // though values already known are still filled in.
        if (!agrees || n == 0) {
          out += "{{" + p.capture + "}}";
          agrees = false;
          continue;
        }
        text = values[p.capture] = got.substr(at, n);
      }
    }
    out += text;
    // at grows only by matched text, so it never passes got.size() and compare cannot throw.
    if (agrees && got.compare(at, text.size(), text) == 0) at += text.size();
    else agrees = false;
  }
  return out;
}

std::string notation(const std::string &bytes) {
  std::string out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    bool newline = end != std::string::npos;
    if (!newline) end = bytes.size();
    std::string line;
    for (std::size_t i = start; i < end; i++) {
      // Unsigned, so that bytes from 0x80 up are copied unchanged instead of comparing as negative
      // and passing for control characters.
      unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == '\\') line += "\\\\";
      else if (c == '\0') line += "\\0";
      else if (c == '\t') line += "\\t";
      else if (c == '\r') line += "\\r";
      else if (c == ' ' && i + 1 == end) line += "\\s";
      else if (c == '{' && i + 1 < end && bytes[i + 1] == '{') line += "\\{";
      else if (c == '=' && i == start && bytes.compare(i, 4, "=== ") == 0) line += "\\x3D";
      else if (c < 0x20 || c == 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        line += hex;
      } else {
        line += static_cast<char>(c);
      }
    }
    out += line + (newline ? "\n" : "\\\n");
    // For an unterminated last line this lands one past the size, which ends the loop.
    start = end + 1;
  }
  return out;
}

}  // namespace transcripts
