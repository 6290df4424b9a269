// SPDX-License-Identifier: MIT
// decision_test.cpp -- the checkpoint's decisions against the matcher that
// defines them: for many lists and labels, a checkpoint is a stop point
// exactly when inlist finds its label in the stop list, and a trace point
// exactly when its level passes and inlist finds the label in the trace list.
// The checkpoint matches through lists compiled when they change; it must get
// every answer right whatever follows the NUL, wherever the label lies (up to
// the last byte before an unreadable page), and in one reused buffer.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <monitor/dbg.h>

#include "monitor.h"

#include "inproc.h"
#include "settings.h"
#include "checkpoint.h"

using namespace monitor;

namespace {

// The monitor state that these tests set, saved and put back.
class state_guard {
 public:
  state_guard() {
    std::memcpy(stop_, dbg_stop, sizeof stop_);
    std::memcpy(trc_, dbg_trc, sizeof trc_);
    stream_ = dbg_stream;
    level_ = dbg_level, stp_ = dbg_stp_skip, trs_ = dbg_trc_skip;
    gran_ = dbg_gran, count_ = dbg_count, mon_ = dbg_mon_mode, trm_ = dbg_trc_mode;
    null_ = std::fopen("/dev/null", "w");
    dbg_stream = null_;
    set_watch_mode(mode_off);
    set_trace_mode(mode_console);
    set_gran(1);
    dbg_count = 0;
  }
  ~state_guard() {
    edit_settings([this](saved_settings &s) {
      std::memcpy(s.dbg_stop, stop_, sizeof stop_);
      std::memcpy(s.dbg_trc, trc_, sizeof trc_);
      s.dbg_level = level_, s.dbg_gran = gran_, s.dbg_mon_mode = mon_;
    });
    dbg_stream = stream_;
    dbg_stp_skip = stp_, dbg_trc_skip = trs_, dbg_count = count_;
    set_trace_mode(trm_);
    if (null_) std::fclose(null_);
  }

 private:
  lst stop_, trc_;
  FILE *stream_, *null_;
  std::int16_t level_, stp_, trs_, gran_, count_, mon_, trm_;
};

// Memory whose second page cannot be read, so that a label can end on the
// last byte of the first.
class guarded_pages {
 public:
  guarded_pages() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
    if (base_) mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~guarded_pages() {
    if (base_) munmap(base_, 2 * page_);
  }
  char *start() const { return base_; }
  char *page_end() const { return base_ + page_; }

 private:
  std::size_t page_ = 0;
  char *base_ = nullptr;
};

struct decision {
  bool stop, trace;
};

// What one checkpoint decided, read from the skip counts that it uses up:
// with both counts non-zero it never stops and writes nothing.
decision checkpoint_at(const char *label, int level) {
  dbg_stp_skip = 1000;
  dbg_trc_skip = 1000;
  dbg(label, level, nullptr);
  return {dbg_stp_skip != 1000, dbg_trc_skip != 1000};
}

decision expected(const char *label, int level) {
  const char *l = label ? label : "";
  return {inlist(dbg_stop, l) == 1, level <= dbg_level && inlist(dbg_trc, l) == 1};
}

void set_lists(const std::vector<std::string> &stops, const std::vector<std::string> &traces) {
  edit_settings([&](saved_settings &s) {
    for (int i = 0; i < lst_slots; i++) {
      std::snprintf(s.dbg_stop[i], lst_width, "%s", i < int(stops.size()) ? stops[i].c_str() : "");
      std::snprintf(s.dbg_trc[i], lst_width, "%s", i < int(traces.size()) ? traces[i].c_str() : "");
    }
  });
}

std::string lists_text() {
  std::string s = "stop:";
  for (const char *p : dbg_stop) s += " \"" + std::string(p) + "\"";
  s += "  trace:";
  for (const char *p : dbg_trc) s += " \"" + std::string(p) + "\"";
  return s;
}

// Puts the label at `at` and `after` behind its NUL (as far as there is room
// before `limit`), and checks both levels against inlist.
void check_label(const std::string &label, const std::string &after, char *at, const char *limit) {
  std::size_t room = static_cast<std::size_t>(limit - at);
  ASSERT_LT(label.size(), room);
  std::memcpy(at, label.c_str(), label.size() + 1);
  std::size_t tail = std::min(after.size(), room - label.size() - 1);
  std::memcpy(at + label.size() + 1, after.data(), tail);
  for (int level : {0, 9}) {
    decision got = checkpoint_at(at, level), want = expected(at, level);
    ASSERT_EQ(got.stop, want.stop) << "label \"" << label << "\" level " << level << "\n"
                                   << lists_text();
    ASSERT_EQ(got.trace, want.trace) << "label \"" << label << "\" level " << level << "\n"
                                     << lists_text();
  }
}

// Every label in two places: at the start of a page (read in whole windows)
// and ending on the last readable byte (read with care), each time in the
// same buffer.
void check_everywhere(const guarded_pages &mem, const std::string &label, const std::string &after) {
  check_label(label, after, mem.start(), mem.page_end());
  check_label(label, "", mem.page_end() - label.size() - 1, mem.page_end());
}

// Lists in which patterns share long prefixes, end inside each other and
// carry wildcards, with labels made from the patterns: each one itself,
// one character longer or shorter, with one character changed, and with
// its wildcards filled in.
TEST(Decision, RandomListsAgreeWithInlist) {
  guarded_pages mem;
  ASSERT_NE(mem.start(), nullptr);
  state_guard guard;
  set_level(5);
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string stems[] = {"", "a", "ab", "dijkstra_relax_edge_update_distance_", "2_d",
                               std::string(30, 'x')};
  const char letters[] = "abxd_?*";
  auto random_pattern = [&] {
    std::string p = stems[pick(6)];
    int extra = pick(6);
    for (int i = 0; i < extra; i++) p += letters[pick(pick(4) == 0 ? 7 : 5)];
    return p.substr(0, lst_width - 1);
  };
  for (int round = 0; round < 2000; round++) {
    std::vector<std::string> stops, traces;
    int ns = pick(11), nt = pick(11);
    for (int i = 0; i < ns; i++) stops.push_back(random_pattern());
    for (int i = 0; i < nt; i++) traces.push_back(random_pattern());
    if (pick(3) == 0 && ns > 1) stops[1] = stops[0];  // the same pattern twice
    set_lists(stops, traces);

    std::vector<std::string> labels = {"", "a", "*", "?", "x*", std::string(60, 'x')};
    std::vector<std::string> all = stops;
    all.insert(all.end(), traces.begin(), traces.end());
    for (const std::string &p : all) {
      std::string filled = p;
      for (char &c : filled)
        if (c == '?' || c == '*') c = "abz"[pick(3)];
      labels.push_back(p);
      labels.push_back(filled);
      labels.push_back(filled + "ab"[pick(2)]);
      if (!filled.empty()) {
        labels.push_back(filled.substr(0, filled.size() - 1));
        std::string changed = filled;
        changed[pick(int(changed.size()))] = "aXb"[pick(3)];
        labels.push_back(changed);
      }
    }
    // Behind the NUL: the text of a pattern, so that a walk that reads on
    // finds characters that lead somewhere.
    for (const std::string &label : labels) {
      const std::string &after = all.empty() ? labels[0] : all[pick(int(all.size()))];
      check_everywhere(mem, label, after.size() > label.size() ? after.substr(label.size()) : after);
      if (HasFatalFailure()) return;
    }
  }
}

// Hand-picked lists: the worst cases for a matcher, all slots in use, the
// longest patterns, the wildcards at every end, and the empty lists.
TEST(Decision, ChosenListsAgreeWithInlist) {
  guarded_pages mem;
  ASSERT_NE(mem.start(), nullptr);
  state_guard guard;
  set_level(5);
  const std::string stem = "dijkstra_relax_edge_update_distanc";
  std::vector<std::string> digits, letters;
  for (int i = 0; i < 10; i++) {
    digits.push_back(stem + char('0' + i));
    letters.push_back(stem + "e_" + char('a' + i));
  }
  const std::string longest(lst_width - 1, 'q');
  struct lists {
    std::vector<std::string> stops, traces;
  };
  const lists cases[] = {
      {{}, {"*"}},                                   // the defaults of dbg_init
      {{}, {}},                                      // after QUIT
      {digits, letters},                             // ten and ten, sharing a long prefix
      {digits, {"*"}},
      {{"*", "?", "??", "*?", "?*"}, {"a*b", "a?b", "a**", "a"}},
      {{longest, longest.substr(0, 38) + "r", longest.substr(0, 20) + "*"}, {longest + ""}},
      {{"u", "u1", "u12", "u123"}, {"1_init?", "1_*", "2_dist", "*dist"}},
      {{"A*C", "A*B"}, {"ab*c", "ab*"}},
      {std::vector<std::string>(10, "same"), std::vector<std::string>(10, "")},
  };
  std::vector<std::string> labels = {"", "*", "?", "u", "u1", "u12", "u1234", "1_init", "1_init1",
                                     "1_init12", "2_dist", "2_DIST", "A*B", "A*C", "AXB", "ab",
                                     "ab*", "ab*c", "abc", "same", "sam", "samee", longest,
                                     longest + "q", longest.substr(0, 38), stem, stem + "e",
                                     stem + "e_", stem + "e_a", stem + "e_a_", stem + "5",
                                     stem + "55", "dijkstra_relax_edgE_update_distance_a"};
  for (const lists &c : cases) {
    set_lists(c.stops, c.traces);
    for (const std::string &label : labels) {
      for (const std::string &after : {std::string(), stem + "e_a", std::string(48, 'q')}) {
        check_everywhere(mem, label, after);
        if (HasFatalFailure()) return;
      }
    }
    // A null label is matched as the empty one.
    for (int level : {0, 9}) {
      decision got = checkpoint_at(nullptr, level), want = expected(nullptr, level);
      EXPECT_EQ(got.stop, want.stop) << lists_text();
      EXPECT_EQ(got.trace, want.trace) << lists_text();
    }
  }
}

// One buffer whose text changes between checkpoints: each checkpoint goes by
// the text it finds, and a change of the lists is seen at the next one.
TEST(Decision, ReusedBufferAndChangedListsAreSeenAtOnce) {
  state_guard guard;
  set_level(5);
  set_lists({"node_7"}, {"edge_*"});
  char buf[32];
  struct step {
    const char *text;
    bool stop, trace;
  };
  const step steps[] = {{"node_7", true, false},  {"node_8", false, false}, {"edge_1", false, true},
                        {"node_7", true, false},  {"node_", false, false},  {"node_77", false, false},
                        {"edge_", false, true},   {"edge", false, false}};
  for (const step &s : steps) {
    std::snprintf(buf, sizeof buf, "%s", s.text);
    decision got = checkpoint_at(buf, 1);
    EXPECT_EQ(got.stop, s.stop) << s.text;
    EXPECT_EQ(got.trace, s.trace) << s.text;
  }
  std::snprintf(buf, sizeof buf, "node_8");
  set_lists({"node_8"}, {});
  EXPECT_TRUE(checkpoint_at(buf, 1).stop);
  EXPECT_FALSE(checkpoint_at(buf, 1).trace);
}

// Labels in heap blocks of their own exact size, against patterns that share
// their text and go beyond it: the checkpoint reads the label up to its NUL
// and no further (the sanitizer build reports any byte beyond it, and so
// does valgrind in a host's own runs).
TEST(Decision, LabelsAreReadNoFurtherThanTheirNul) {
  state_guard guard;
  set_level(5);
  set_lists({"node_7_long_pattern_x", "node_?", "nodes*"}, {"node_7_long_pattern_*", "node"});
  for (const char *text : {"", "n", "node", "node_", "node_7", "node_7_long_pattern",
                           "node_7_long_pattern_x", "node_7_long_pattern_xy", "nodes"}) {
    std::unique_ptr<char[]> label(new char[std::strlen(text) + 1]);
    std::memcpy(label.get(), text, std::strlen(text) + 1);
    for (int level : {1, 9}) {
      decision got = checkpoint_at(label.get(), level), want = expected(label.get(), level);
      EXPECT_EQ(got.stop, want.stop) << text << " level " << level;
      EXPECT_EQ(got.trace, want.trace) << text << " level " << level;
    }
  }
}

}  // namespace
