// SPDX-License-Identifier: MIT
// journal_json.h -- the entries of `journalctl -o json`, read into maps of
// fields, for the journal tests and the fleet's check.
#ifndef TESTS_JOURNAL_JSON_H
#define TESTS_JOURNAL_JSON_H

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace journal_ns {

// One entry of journalctl -o json: each field's value (a field given more
// than once keeps its last value and counts in `repeated`).
struct entry {
  std::map<std::string, std::string> fields;
  int repeated = 0;
  bool has(const std::string &name) const { return fields.count(name) != 0; }
  std::string get(const std::string &name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
};

// ===== Reading journalctl -o json =====
// One JSON object a line; a value is a string, null, an array of byte values
// (a field that is not valid text) or an array of those (a field given more
// than once).

struct json_reader {
  const std::string &s;
  std::size_t i = 0;
  bool ok = true;

  void space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) i++;
  }
  bool eat(char c) {
    space();
    if (i < s.size() && s[i] == c) {
      i++;
      return true;
    }
    return false;
  }
  static void put_utf8(std::string &out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  unsigned hex4() {
    if (i + 4 > s.size()) {
      ok = false;
      return 0;
    }
    unsigned v = static_cast<unsigned>(std::strtoul(s.substr(i, 4).c_str(), nullptr, 16));
    i += 4;
    return v;
  }
  std::string string() {
    std::string out;
    if (!eat('"')) {
      ok = false;
      return out;
    }
    while (i < s.size() && s[i] != '"') {
      char c = s[i++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= s.size()) break;
      char e = s[i++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            i += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: out += e; break;
      }
    }
    if (!eat('"')) ok = false;
    return out;
  }
  long number() {
    space();
    std::size_t start = i;
    while (i < s.size() && (s[i] == '-' || (s[i] >= '0' && s[i] <= '9'))) i++;
    if (start == i) ok = false;
    return std::strtol(s.substr(start, i - start).c_str(), nullptr, 10);
  }
  // A field's value; *count is how many values it held.
  std::string value(int *count) {
    space();
    *count = 1;
    if (s.compare(i, 4, "null") == 0) {
      i += 4;
      return "";
    }
    if (i < s.size() && s[i] == '"') return string();
    if (!eat('[')) {
      ok = false;
      return "";
    }
    std::string out;
    space();
    if (i < s.size() && (s[i] == '"' || s[i] == '[')) {  // one value per time given
      *count = 0;
      do {
        int n;
        out = value(&n);
        ++*count;
      } while (ok && eat(','));
    } else if (!eat(']')) {  // the bytes of a value that is not text
      do out += static_cast<char>(number());
      while (ok && eat(','));
      if (!eat(']')) ok = false;
      return out;
    } else {
      return out;
    }
    if (!eat(']')) ok = false;
    return out;
  }
};

// The entries of journalctl -o json's output; false when a line does not read.
inline bool parse_entries(const std::string &text, std::vector<entry> *out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    json_reader r{line};
    entry e;
    if (!r.eat('{')) return false;
    if (!r.eat('}')) {
      do {
        std::string name = r.string();
        if (!r.eat(':')) return false;
        int count;
        std::string v = r.value(&count);
        if (!r.ok) return false;
        if (count > 1) e.repeated++;
        e.fields[name] = v;
      } while (r.eat(','));
      if (!r.eat('}')) return false;
    }
    out->push_back(std::move(e));
  }
  return true;
}

}  // namespace journal_ns

#endif  // TESTS_JOURNAL_JSON_H
