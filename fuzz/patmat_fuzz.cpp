// SPDX-License-Identifier: MIT
// patmat_fuzz.cpp -- fuzz target: the wildcard matcher patmat and the list
// matcher inlist, and the checkpoint's compiled lists, against a reference
// written from the matching rules.
//
// Input: texts separated by NUL bytes.  Every ordered pair of texts is
// matched as (label, pattern); texts 2 to 11, cut to a slot's 39 characters,
// fill a pattern list (missing ones are empty slots) that inlist matches
// against text 1 and against every other text.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <monitor/dbg.h>

#include "fuzz_common.h"
#include "monitor.h"

#include "settings.h"
#include "checkpoint.h"

using namespace monitor;

// The rules: label and pattern advance together while the characters are
// equal or the pattern has ?; where the label ends, only ? and * may remain
// of the pattern; where it does not, the pattern must have reached a *.
static bool ref_match(const std::string &label, const std::string &pattern) {
  std::size_t i = 0;
  for (;; i++) {
    if (i == label.size()) return pattern.find_first_not_of("?*", i) == std::string::npos;
    if (i == pattern.size()) return false;
    if (pattern[i] == label[i] || pattern[i] == '?') continue;
    return pattern[i] == '*';
  }
}

// A list matches when any of its ten slots does; empty slots count.
static bool ref_inlist(const std::vector<std::string> &slots, const std::string &label) {
  for (const std::string &s : slots)
    if (ref_match(label, s)) return true;
  return false;
}

struct example {
  const char *pattern, *label;
  bool match;
};

// The worked examples of the matching rules: the reference must give them.
static const example examples[] = {
    {"*", "2_dist", true},     {"*", "", true},           {"", "", true},
    {"", "u", false},          {"u", "u1", false},        {"u1", "u", false},
    {"1_init?", "1_init1", true}, {"1_init?", "1_init", true}, {"1_init?", "1_init12", false},
    {"1_*", "1_init3", true},  {"1*3", "1_init1", true},  {"*dist", "u", true},
    {"ab*", "ab", true},       {"ab*c", "ab", false},     {"A*C", "AXB", true},
    {"A*C", "A*B", false},     {"??", "abc", false},      {"a?c", "ac", false},
    {"2_dist", "2_DIST", false},
};

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_setup(argc, argv);
  for (const example &e : examples)
    if (ref_match(e.label, e.pattern) != e.match) fuzz_fail("the reference misreads an example");
  return 0;
}

// Each text in a block of its own size, so that a read past its end shows.
static char *own_copy(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The checkpoint's own matcher, the lists compiled when they change, must
// decide as the reference does: a stop point by the stop list (the slots),
// a trace point by the level and the trace list (the slots in reverse).
static void check_checkpoint(const std::vector<std::string> &slots,
                             const std::vector<std::string> &texts,
                             const std::vector<char *> &labels) {
  static FILE *sink = std::fopen("/dev/null", "w");
  dbg_stream = sink;
  std::vector<std::string> reversed(slots.rbegin(), slots.rend());
  saved_settings s;
  settings_copy(&s);
  s.dbg_mon_mode = mode_off;
  s.dbg_gran = 1;
  s.dbg_level = 0;
  for (int i = 0; i < lst_slots; i++) {
    std::memcpy(s.dbg_stop[i], slots[i].c_str(), slots[i].size() + 1);
    std::memcpy(s.dbg_trc[i], reversed[i].c_str(), reversed[i].size() + 1);
  }
  settings_take(s);
  for (std::size_t a = 0; a < texts.size(); a++) {
    for (int level : {0, 1}) {
      dbg_stp_skip = 1000;  // non-zero skips: a decision shows as a count used up
      dbg_trc_skip = 1000;
      dbg(labels[a], level, nullptr);
      bool stop = dbg_stp_skip != 1000, trace = dbg_trc_skip != 1000;
      if (stop != ref_inlist(slots, texts[a]) ||
          trace != (level <= 0 && ref_inlist(reversed, texts[a])))
        fuzz_fail("the checkpoint's decision and the reference disagree");
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> texts(1);
  for (std::size_t i = 0; i < size; i++) {
    if (data[i] == '\0') texts.emplace_back();
    else texts.back() += static_cast<char>(data[i]);
  }
  if (texts.size() > 12) texts.resize(12);

  std::vector<char *> copies;
  for (const std::string &t : texts) copies.push_back(own_copy(t));
  for (std::size_t a = 0; a < texts.size(); a++)
    for (std::size_t b = 0; b < texts.size(); b++)
      if ((patmat(copies[a], copies[b]) == 1) != ref_match(texts[a], texts[b]))
        fuzz_fail("patmat and the reference disagree");

  std::vector<std::string> slots(lst_slots);
  for (std::size_t i = 1; i < texts.size() && i <= lst_slots; i++)
    slots[i - 1] = texts[i].substr(0, lst_width - 1);
  auto *list = static_cast<char(*)[lst_width]>(std::malloc(sizeof(lst)));
  for (int i = 0; i < lst_slots; i++) std::memcpy(list[i], slots[i].c_str(), slots[i].size() + 1);
  for (std::size_t a = 0; a < texts.size(); a++)
    if ((inlist(list, copies[a]) == 1) != ref_inlist(slots, texts[a]))
      fuzz_fail("inlist and the reference disagree");
  check_checkpoint(slots, texts, copies);

  std::free(list);
  for (char *c : copies) std::free(c);
  return 0;
}
