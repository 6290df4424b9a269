// SPDX-License-Identifier: MIT
// sites_test.cpp -- the call sites: SITES on the test driver, on a host of
// 1,000 generated sites and on a shared object loaded with dlopen, each
// listing compared with the sites found in the host's own source; the site
// caches against every settings change, rewritten label buffers, arguments
// that checkpoint themselves, and the macro, the function and a buffer label
// against inlist for random settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "inproc.h"
#include "monitor.h"

#include "settings.h"
#include "checkpoint.h"
#include "text.h"

using namespace monitor;

namespace {

// ===== Sites as the source shows them =====

struct source_site {
  std::string file;
  int line;
  std::string label;  // the literal's text, or the expression
  bool literal;
  int level;
};

// Every "dbg(" call in a source file, with its label and constant level.
std::vector<source_site> sites_in(const std::string &file) {
  std::vector<source_site> sites;
  std::string text = read_file(file);
  int line = 1;
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\n') line++;
    if (text.compare(i, 4, "dbg(") != 0) continue;
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_' ||
                  text[i - 1] == '('))
      continue;
    std::size_t p = i + 4;
    source_site s{file, line, "", text[p] == '"', 0};
    if (s.literal) {
      std::size_t end = text.find('"', p + 1);
      s.label = text.substr(p + 1, end - p - 1);
      p = end + 1;
    } else {
      std::size_t end = text.find(',', p);
      s.label = text.substr(p, end - p);
      p = end;
    }
    p = text.find(',', p) + 1;
    s.level = std::atoi(text.c_str() + p);
    sites.push_back(s);
  }
  return sites;
}

// A label that SITES shows: the literal, or for the others what they ran with.
using shown_label = std::string (*)(const source_site &);
std::string literal_or_not_run(const source_site &s) { return s.literal ? s.label : "(not run)"; }

// The SITES listing that the monitor's settings give for these sites:
// sorted by file and line, filtered by pattern, flagged with inlist.
std::string listing(std::vector<source_site> sites, const std::string &pattern, shown_label shown,
                    const std::vector<std::string> &stops, const std::vector<std::string> &traces,
                    int level) {
  std::sort(sites.begin(), sites.end(), [](const source_site &a, const source_site &b) {
    return a.file != b.file ? a.file < b.file : a.line < b.line;
  });
  auto in = [](const std::vector<std::string> &list, const std::string &label) {
    for (const std::string &p : list)
      if (patmat(label.c_str(), p.c_str())) return true;
    return false;
  };
  std::string out = "\nSITES:";
  for (const source_site &s : sites) {
    std::string label = shown(s);
    bool has_label = label != "(not run)";
    if (!pattern.empty() && (!has_label || !patmat(label.c_str(), pattern.c_str()))) continue;
    out += "\n " + s.file + ":" + std::to_string(s.line) + " " + label + " " +
           std::to_string(s.level);
    if (has_label && in(stops, label)) out += " S";
    if (has_label && s.level <= level && in(traces, label)) out += " T";
  }
  return out;
}


// ===== SITES on the test driver =====

TEST(Sites, DriverListsItsFiveSitesWithFlagsAfterLevelAndStop) {
  std::vector<source_site> sites = sites_in(TESTDRV_SOURCE);
  ASSERT_EQ(sites.size(), 5u);
  run_result r = run_program(TESTDRV_PATH,
                             "SITES\nLEVEL 2\nSTOP 1 2_dist\nSITES\nSITES 1_*\nSITES u\nQUIT\n");
  std::vector<std::string> none, stops = {"2_dist"}, traces = {"*"};
  std::string expected = prompt + listing(sites, "", literal_or_not_run, none, traces, 0) +
                         prompt + prompt + "\nSTOPS AT:\n 1 2_dist" + prompt +
                         listing(sites, "", literal_or_not_run, stops, traces, 2) + prompt +
                         listing(sites, "1_*", literal_or_not_run, stops, traces, 2) + prompt +
                         listing(sites, "u", literal_or_not_run, stops, traces, 2) + prompt +
                         "Distance from s to t: 18\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

// ===== A host of 1,000 sites =====

// The generated host runs its first 500 sites; every 100th site's label is
// the buffer "buffer".
int first_site_line;  // site k is on this line + k
std::string ran_buffer(const source_site &s) {
  if (s.literal) return s.label;
  return s.line - first_site_line < 500 ? "buffer" : "(not run)";
}

void check_thousand(const char *host, const char *source) {
  std::vector<source_site> sites = sites_in(source);
  ASSERT_EQ(sites.size(), 1001u);  // and host_end
  first_site_line = sites[0].line;
  ASSERT_EQ(sites[999].line, first_site_line + 999);
  ASSERT_FALSE(sites[0].literal);
  run_result r = run_program(host, "SITES\nLEVEL -1\nSTOP 1 host_end\nGO\nSITES\nSITES s01*\nGO\n");
  std::vector<std::string> none, stops = {"host_end"}, traces = {"*"};
  std::string expected = prompt + listing(sites, "", literal_or_not_run, none, traces, 0) +
                         prompt + prompt + "\nSTOPS AT:\n 1 host_end" + prompt +
                         "\nSTOPPED AT host_end" + prompt +
                         listing(sites, "", ran_buffer, stops, traces, -1) + prompt +
                         listing(sites, "s01*", ran_buffer, stops, traces, -1) + prompt;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

TEST(Sites, ThousandSitesOfACHostIncludingThoseNeverRun) {
  check_thousand(SITES_1000_C_PATH, SITES_1000_SOURCE);
}

TEST(Sites, ThousandSitesOfACxxHostIncludingThoseNeverRun) {
  check_thousand(SITES_1000_CPP_PATH, SITES_1000_CXX_SOURCE);
}

// ===== A shared object =====

TEST(Sites, SharedObjectSitesAreListedWhileItIsLoaded) {
  std::vector<source_site> host = sites_in(SITES_DSO_HOST_SOURCE), object = sites_in(SITES_DSO_SOURCE);
  ASSERT_EQ(host.size(), 3u);
  ASSERT_EQ(object.size(), 3u);
  std::vector<source_site> both = host;
  both.insert(both.end(), object.begin(), object.end());
  run_result r = run_program(SITES_DSO_HOST_PATH,
                             "STOP 1 before\nSTOP 2 loaded\nSTOP 3 unloaded\nGO\n"
                             "SITES\nGO\nSITES\nGO\nSITES\nGO\n");
  std::vector<std::string> stops = {"before", "loaded", "unloaded"}, traces = {"*"};
  std::string host_list = listing(host, "", literal_or_not_run, stops, traces, 0);
  std::string expected =
      prompt + "\nSTOPS AT:\n 1 before" + prompt + "\nSTOPS AT:\n 1 before\n 2 loaded" + prompt +
      "\nSTOPS AT:\n 1 before\n 2 loaded\n 3 unloaded" + prompt + "\nSTOPPED AT before" + prompt +
      host_list + prompt + "\nSTOPPED AT loaded" + prompt +
      listing(both, "", literal_or_not_run, stops, traces, 0) + prompt + "\nSTOPPED AT unloaded" +
      prompt + host_list + prompt;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

// ===== Inline functions and templates =====

// A site in an inline function or a template used by two translation units
// is one site, listed once; the template's two instantiations are two.
TEST(Sites, InlineAndTemplateSitesOfTwoUnits) {
  std::vector<source_site> sites;
  std::string files = SITES_INLINE_SOURCES;
  for (std::size_t at = 0; at <= files.size();) {
    std::size_t end = std::min(files.find(':', at), files.size());
    std::vector<source_site> more = sites_in(files.substr(at, end - at));
    sites.insert(sites.end(), more.begin(), more.end());
    at = end + 1;
  }
  ASSERT_EQ(sites.size(), 4u);
  sites.push_back(sites[1]);  // template_site<long> and template_site<int>
  run_result r = run_program(SITES_INLINE_HOST_PATH, "LEVEL 1\nSITES\nGO\n");
  std::vector<std::string> none, traces = {"*"};
  EXPECT_EQ(r.out, prompt + prompt + listing(sites, "", literal_or_not_run, none, traces, 1) +
                       prompt + "\nshared 1\n\nshared 2\n");
  EXPECT_EQ(r.status, 0);
}

// ===== The caches =====

// A literal site of its own, at a level of the caller's choosing.
void cached(int level) { dbg("cached", level, "rec %d\n", level); }
void control() { dbg("ctl", 0, nullptr); }

std::int32_t watched;  // changed before the last call, for WATMD A

struct retake_case {
  const char *name;
  const char *before;  // settings at dbg_init, under which "cached" is silent
  const char *change;  // lines typed at the control stop
  int level;           // the level of "cached"
  const char *effect;  // what the last call of "cached" writes; "" for nothing
};

// Every settings command retakes the decision that "cached" has cached: it
// runs silent twice, the operator types the change at "ctl", and the next
// call shows its effect (and none before the control stop).
TEST(SiteCache, EverySettingsCommandRetakesTheCachedDecision) {
  scratch_dir dir;
  std::string file = dir.file("level5.dat");
  std::string watch = "WATCH 1 " + addr(&watched) + "\n";
  std::string save = "LEVEL 5\nSAVE " + file + "\nLEVEL 0\n";
  std::string load = "LOAD " + file + "\n";
  const retake_case cases[] = {
      {"nothing", "", "", 3, ""},
      {"STOP", "", "STOP 2 cached\n", 3, "\nSTOPPED AT cached"},
      {"LEVEL", "", "LEVEL 3\n", 3, "\ncached rec 3\n"},
      {"TRACE", "TRACE 1 x\nLEVEL 5\n", "TRACE 2 cach*\n", 3, "\ncached rec 3\n"},
      {"WATMD", watch.c_str(), "WATMD A\n", 3, "\nWATCH: "},
      {"LOAD", save.c_str(), load.c_str(), 3, "\ncached rec 3\n"},
  };
  for (const retake_case &c : cases) {
    std::string script = std::string("STOP 1 ctl\n") + c.before + "GO\n" + c.change + "GO\nGO\n";
    watched = 0;
    std::string out = with_input(script, [&] {
      dbg_init();
      cached(c.level);
      cached(c.level);
      control();
      watched = 1;
      cached(c.level);
    });
    std::size_t at = out.find("\nSTOPPED AT ctl");
    ASSERT_NE(at, std::string::npos) << c.name << ":\n" << out;
    std::string after = out.substr(at);
    if (c.effect[0]) {
      EXPECT_NE(after.find(c.effect), std::string::npos) << c.name << ":\n" << out;
      EXPECT_EQ(out.find(c.effect), at + after.find(c.effect)) << c.name << ":\n" << out;
    } else {
      EXPECT_EQ(after, "\nSTOPPED AT ctl" + prompt) << c.name;
    }
    dbg_stream = stdout;
  }
}

// dbg_init and QUIT (or dbg_quit) change the settings too: a level-0 site
// records at the defaults, is silent after QUIT, and records again after
// dbg_init; silenced by a trace list without it, dbg_init brings it back.
TEST(SiteCache, InitAndQuitRetakeTheCachedDecision) {
  std::string out = with_input("GO\nQUIT\nGO\nTRACE 1 x\nGO\nGO\n", [] {
    dbg_init();
    cached(0);
    dbg_quit();
    cached(0);
    dbg_init();  // QUIT at its prompt
    cached(0);
    dbg_init();
    cached(0);
    dbg_init();  // TRACE 1 x: silent
    cached(0);
    dbg_init();
    cached(0);
  });
  EXPECT_EQ(out, prompt + "\ncached rec 0\n" + prompt + prompt + "\ncached rec 0\n" + prompt +
                     "\nTRACES AT:\n 1 x" + prompt + prompt + "\ncached rec 0\n");
  dbg_stream = stdout;
}

// The silence word itself: it passes at the levels it was found silent at,
// and no longer after any publication or opening or closing of the prompt.
TEST(SiteCache, SilenceWordPassesOnlyUnderTheSettingsItWasMadeUnder) {
  saved_settings saved;
  settings_copy(&saved);
  edit_settings([](saved_settings &s) {
    for (int i = 0; i < lst_slots; i++) s.dbg_stop[i][0] = s.dbg_trc[i][0] = '\0';
    std::strcpy(s.dbg_trc[0], "lbl");
    s.dbg_level = 3;
    s.dbg_mon_mode = mode_off;
  });
  dbg_site site = {"f.c", "lbl", 1, 9, DBG_SITE_LITERAL | DBG_SITE_CONST_LEVEL, 0, 0, nullptr, DBG_SITE_GATE_SHUT, 0, 0, {}, nullptr, nullptr};
  EXPECT_EQ(dbg_site_silent(&site, "lbl", 9), 1);
  EXPECT_EQ(dbg_site_silent(&site, "lbl", 3), 0);  // traced: no word for level 3
  for (int l : {4, 9, 32767, 32768, 40000}) EXPECT_TRUE(dbg_site_passes_(&site, l)) << l;
  for (int l : {3, 0, -32768, -40000}) EXPECT_FALSE(dbg_site_passes_(&site, l)) << l;
  // A new publication, then the prompt opening (no decision is silent while
  // it is open) and closing: each time the word made before no longer passes.
  std::uint64_t before = settings_generation();
  publish_settings();
  EXPECT_GT(settings_generation(), before);
  EXPECT_FALSE(dbg_site_passes_(&site, 9));
  EXPECT_EQ(dbg_site_silent(&site, "lbl", 9), 1);
  ASSERT_TRUE(dbg_site_passes_(&site, 9));
  publish_halt(true);
  EXPECT_FALSE(dbg_site_passes_(&site, 9));
  EXPECT_EQ(dbg_site_silent(&site, "lbl", 9), 0);
  EXPECT_FALSE(dbg_site_passes_(&site, 9));
  publish_halt(false);
  EXPECT_FALSE(dbg_site_passes_(&site, 9));
  EXPECT_EQ(dbg_site_silent(&site, "lbl", 9), 1);  // after the prompt closed
  EXPECT_TRUE(dbg_site_passes_(&site, 9));
  set_pattern(list_stop, 0, "l*");  // a stop pattern: silent at no level, no word
  EXPECT_EQ(dbg_site_silent(&site, "lbl", 9), 0);
  EXPECT_FALSE(dbg_site_passes_(&site, 40000));
  settings_take(saved);
}

// A label buffer rewritten between calls is decided on its text of now, by
// the macro and by the function alike.
TEST(SiteCache, RewrittenBufferIsDecidedOnItsNewText) {
  for (bool function : {false, true}) {
    std::string out = with_input("TRACE 1 a*\nLEVEL 5\nGO\n", [&] {
      dbg_init();
      char buf[8];
      for (int i = 0; i < 6; i++) {
        std::strcpy(buf, i % 2 ? "bx" : "ay");
        if (function)
          (dbg)(buf, 1, "%d\n", i);
        else
          dbg(buf, 1, "%d\n", i);
      }
    });
    EXPECT_EQ(out, prompt + "\nTRACES AT:\n 1 a*" + prompt + prompt + "\nay 0\n\nay 2\n\nay 4\n")
        << function;
  }
  dbg_stream = stdout;
}

// The arguments are evaluated once, before the decision, silent or not: an
// argument whose own checkpoint stops, where the operator sets a stop for
// the outer one, makes the outer one stop, also after it was found silent.
int evaluations;
int checkpointing_argument() {
  evaluations++;
  dbg("inner", 1, nullptr);
  return evaluations;
}

TEST(SiteCache, ArgumentsAreEvaluatedOnceBeforeTheDecision) {
  for (bool function : {false, true}) {
    evaluations = 0;
    std::string out = with_input("STOP 1 inner\nGO\nSTOP 2 outer\nGO\nGO\n", [&] {
      dbg_init();
      for (int k = 0; k < 3; k++) {
        if (function)
          (dbg)("outer", 1, "%d\n", k == 1 ? checkpointing_argument() : k);
        else
          dbg("outer", 1, "%d\n", k == 1 ? checkpointing_argument() : k);
      }
      for (int k = 0; k < 3; k++) dbg("quiet", 9, "%d\n", checkpointing_argument());
    });
    EXPECT_EQ(out, prompt + "\nSTOPS AT:\n 1 inner" + prompt + "\nSTOPPED AT inner" + prompt +
                       "\nSTOPS AT:\n 1 inner\n 2 outer" + prompt + "\nSTOPPED AT outer" + prompt +
                       "\nSTOPPED AT outer" + prompt + "\nSTOPPED AT inner" + prompt +
                       "\nSTOPPED AT inner" + prompt + "\nSTOPPED AT inner" + prompt)
        << function;
    EXPECT_EQ(evaluations, 4) << function;
  }
  dbg_stream = stdout;
}

// ===== Decisions against inlist =====

#define SITE_LABELS(X)                                                                \
  X(0, "") X(1, "a") X(2, "b") X(3, "ab") X(4, "ba") X(5, "aab") X(6, "abab")         \
  X(7, "bbb") X(8, "*") X(9, "?") X(10, "a*") X(11, "a?b") X(12, "abba")              \
  X(13, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")                                    \
  X(14, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")                                   \
  X(15, "abababababababababababababababababababababab")

#define SITE_TEXT(n, text) text,
const char *const site_texts[] = {SITE_LABELS(SITE_TEXT)};
constexpr int site_count = sizeof site_texts / sizeof site_texts[0];

void literal_site(int k, int level) {
  switch (k) {
#define SITE_CASE(n, text) \
  case n:                  \
    dbg(text, level, nullptr); \
    break;
    SITE_LABELS(SITE_CASE)
  }
}
void null_site(int level) { dbg(nullptr, level, nullptr); }

struct decision {
  bool stop, trace;
  bool operator==(const decision &o) const { return stop == o.stop && trace == o.trace; }
};

// One checkpoint's decision, read from the skip counts it uses up.
template <typename F> decision decided(F checkpoint) {
  dbg_stp_skip = 1000;
  dbg_trc_skip = 1000;
  checkpoint();
  return {dbg_stp_skip != 1000, dbg_trc_skip != 1000};
}

TEST(SiteDecision, MacroFunctionAndBufferAgreeWithInlistForRandomSettings) {
  FILE *null = std::fopen("/dev/null", "w");
  ASSERT_TRUE(null);
  saved_settings saved;
  settings_copy(&saved);
  FILE *stream = dbg_stream;
  dbg_stream = null;
  set_watch_mode(mode_off);
  set_gran(1);
  std::mt19937 rng(12);
  const char alphabet[] = "ab*?";
  auto pattern = [&] {
    std::string p;
    int len = static_cast<int>(rng() % 6);
    for (int i = 0; i < len; i++) p += alphabet[rng() % 4];
    return p;
  };
  for (int round = 0; round < 300; round++) {
    edit_settings([&](saved_settings &s) {
      for (int i = 0; i < lst_slots; i++) {
        std::snprintf(s.dbg_stop[i], lst_width, "%s", rng() % 3 ? "" : pattern().c_str());
        std::snprintf(s.dbg_trc[i], lst_width, "%s", rng() % 2 ? "" : pattern().c_str());
      }
      if (round % 7 == 0) std::strcpy(s.dbg_stop[rng() % lst_slots], "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
      s.dbg_level = static_cast<std::int16_t>(static_cast<int>(rng() % 6) - 2);
    });
    for (int k = -1; k < site_count; k++) {
      const char *text = k < 0 ? nullptr : site_texts[k];
      std::string copy = text ? text : "";
      char *heap = static_cast<char *>(std::malloc(copy.size() + 1));  // exactly the label
      std::memcpy(heap, copy.c_str(), copy.size() + 1);
      for (int l : {-40000, -3, -2, -1, 0, 1, 2, 3, 4, 40000}) {
        const char *l_text = text ? text : "";
        decision want = {inlist(dbg_stop, l_text) == 1,
                         l <= dbg_level && inlist(dbg_trc, l_text) == 1};
        for (int twice = 0; twice < 2; twice++) {  // the second from the caches
          decision macro = decided([&] { k < 0 ? null_site(l) : literal_site(k, l); });
          decision function = decided([&] { (dbg)(text, l, nullptr); });
          decision buffer = decided([&] { dbg(k < 0 ? nullptr : heap, l, nullptr); });
          EXPECT_TRUE(macro == want) << "macro " << copy << " level " << l << " round " << round;
          EXPECT_TRUE(function == want) << "function " << copy << " level " << l;
          EXPECT_TRUE(buffer == want) << "buffer " << copy << " level " << l;
        }
      }
      std::free(heap);
    }
    if (HasFailure()) break;
  }
  settings_take(saved);
  dbg_stream = stream;
  std::fclose(null);
}

}  // namespace

// ===== Gates and kept texts =====

namespace {

// The settings of the tests below: "g*" traced at level 3 and below, "stop*"
// stopped; the gate of a literal site at a constant level tells the inline
// test whether it may pass with no call.
struct gate_settings {
  saved_settings saved;
  gate_settings() {
    settings_copy(&saved);
    edit_settings([](saved_settings &s) {
      for (int i = 0; i < lst_slots; i++) s.dbg_stop[i][0] = s.dbg_trc[i][0] = '\0';
      std::strcpy(s.dbg_trc[0], "g*");
      std::strcpy(s.dbg_stop[0], "stop*");
      s.dbg_level = 3;
      s.dbg_mon_mode = mode_off;
    });
  }
  ~gate_settings() { settings_take(saved); }
};

dbg_site literal_site(const char *label, int level) {
  return {"f.c", label, 1, level, DBG_SITE_LITERAL | DBG_SITE_CONST_LEVEL, 0, 0, nullptr,
          DBG_SITE_GATE_SHUT, 0, 0, {}, nullptr, nullptr};
}

}  // namespace

// Every publication decides each literal site's gate; the prompt's opening
// and a break-in shut them all, and the prompt's closing decides them again.
TEST(SiteGate, PublicationDecidesEveryGateAndThePromptAndBreakInShutThem) {
  gate_settings settings;
  dbg_site sites[] = {literal_site("g1", 5), literal_site("g2", 3), literal_site("other", 0),
                      literal_site("stop_here", 9), literal_site(nullptr, 1)};
  const bool silent[] = {true, false, true, false, true};
  dbg_site *table[5];
  for (int i = 0; i < 5; i++) table[i] = &sites[i];
  table[4]->flags = DBG_SITE_LITERAL;  // a level not constant: no gate of its own
  unsigned short semaphore = 0;
  dbg_site_object object = {nullptr, nullptr, nullptr, 0, &semaphore};
  dbg_sites_attach(&object, table, table + 5);  // decided as it attaches
  auto check = [&](const char *when, bool all_shut) {
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(sites[i].gate, all_shut || !silent[i] ? DBG_SITE_GATE_SHUT : 0u)
          << when << ": " << sites[i].label;
    EXPECT_EQ(sites[4].gate, DBG_SITE_GATE_SHUT) << when;
  };
  check("attached", false);
  set_pattern(list_trace, 1, "other");  // traced at every level up to 3
  EXPECT_EQ(sites[2].gate, DBG_SITE_GATE_SHUT);
  set_pattern(list_trace, 1, "");
  check("published", false);
  publish_halt(true);
  check("prompt open", true);
  publish_halt(false);
  check("prompt closed", false);
  ASSERT_EQ(publish_break(false), break_set);
  check("break-in", true);
  clear_break();
  publish_settings();
  check("after the break-in", false);
  set_watch_mode(mode_all);  // watch mode A: every checkpoint checks the watches
  check("watch mode A", true);
  set_watch_mode(mode_off);
  check("watch mode O", false);
  // A tracer listens: the gates stay shut from the next publication on.
  semaphore = 1;
  publish_settings();
  check("traced", true);
  semaphore = 0;
  publish_settings();
  check("no longer traced", false);
  dbg_sites_detach(&object);
}

// A label that is not a literal keeps the text it was decided on, and the
// decision holds for an equal text under the same settings only.
TEST(SiteGate, AWritableLabelReusesTheDecisionOfAnEqualTextUnderTheSameSettings) {
  gate_settings settings;
  dbg_site site = {"f.c", nullptr, 1, 0, 0, 0, 0, nullptr, DBG_SITE_GATE_SHUT, 0, 0, {}, nullptr, nullptr};
  char label[64] = "quiet_label";
  EXPECT_EQ(dbg_site_silent(&site, label, 1), 1);
  EXPECT_STREQ(site.text, "quiet_label");
  unsigned turn = site.text_turn;
  EXPECT_EQ(turn % 2, 0u);
  EXPECT_EQ(dbg_site_silent(&site, label, 1), 1);  // kept: nothing written
  EXPECT_EQ(site.text_turn, turn);
  // Another text under the same settings: decided on its own text, and the
  // first one stays kept (a buffer rewritten between calls rewrites nothing).
  std::strcpy(label, "g_traced");
  EXPECT_EQ(dbg_site_silent(&site, label, 1), 0);
  EXPECT_EQ(dbg_site_silent(&site, label, 4), 1);  // above the level
  EXPECT_STREQ(site.text, "quiet_label");
  EXPECT_EQ(site.text_turn, turn);
  std::strcpy(label, "quiet_label");
  EXPECT_EQ(dbg_site_silent(&site, label, 1), 1);
  // New settings: the kept decision is old; the next text is kept instead.
  set_pattern(list_trace, 1, "quiet*");
  std::strcpy(label, "g_traced");
  EXPECT_EQ(dbg_site_silent(&site, label, 1), 0);
  EXPECT_STREQ(site.text, "g_traced");
  EXPECT_EQ(dbg_site_silent(&site, label, 2), 0);  // kept: traced at level 2 too
  EXPECT_EQ(dbg_site_silent(&site, label, 5), 1);
  std::strcpy(label, "quiet_label");  // the same text as before, new settings
  EXPECT_EQ(dbg_site_silent(&site, label, 1), 0);
  // 40 characters: not kept, decided on its text.
  std::memset(label, 'q', 40);
  std::memcpy(label, "quiet", 5);
  label[40] = '\0';
  EXPECT_EQ(dbg_site_silent(&site, label, 1), 0);  // quiet*
  EXPECT_STREQ(site.text, "g_traced");
  label[0] = 'x';
  EXPECT_EQ(dbg_site_silent(&site, label, 1), 1);
}
