// SPDX-License-Identifier: MIT
// journal_test.cpp -- trace mode J against a real systemd-journald of the
// test's own (journal_ns.h): 16 threads of 1,000 records each, all there with
// their fields; the crash report as one entry; "Cannot open journal" with no
// journal socket and with no libsystemd; J a trace mode only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inproc.h"
#include "journal.h"
#include "journal_ns.h"

namespace {

const std::string P = "\nDBG>> ";
const std::string SYN = "\nSYNTAX ERROR";
const std::string Z(2 * sizeof(void *), '0');

std::string modes_and_controls(char trace, int level) {
  return "\nNOW WATCHING: 1=" + Z + " 2=" + Z + " 3=" + Z +
         "\nMODES: watch = O, stack check = O, trace = " + std::string(1, trace) +
         "\nTRACE CONTROLS: gran = 1, skip = 0, level = " + std::to_string(level);
}

// The line of the host's source that holds `text`, counted from 1 (0: none).
int source_line(const char *path, const std::string &text) {
  std::ifstream f(path);
  std::string line;
  for (int n = 1; std::getline(f, line); n++)
    if (line.find(text) != std::string::npos) return n;
  return 0;
}

#define SKIP_WITHOUT(ns)                                        \
  do {                                                          \
    if (!(ns).skip_reason().empty()) GTEST_SKIP() << (ns).skip_reason(); \
  } while (0)

// ===== Records =====

TEST(Journal, SixteenThreadsOfAThousandRecordsAllInTheJournalWithTheirFields) {
#if !MONITOR_HAS_LIBSYSTEMD
  GTEST_SKIP() << "built without libsystemd: TRCMD J answers Cannot open journal";
#endif
  scratch_dir dir;
  journal_ns::private_journal ns(dir, true);
  SKIP_WITHOUT(ns);
  journal_ns::process host;
  host.argv = {JOURNAL_HOST_PATH};
  // The null label matches the empty stop slots, so it stops as well.
  host.input = "TRCMD J\nSTAT\nLEVEL 3\nSTOP 1 jstop\nGO\nRING 3\nGO\nGO\nRING\nSTAT\nGO\n";
  host.out_path = dir.file("host.out");
  ASSERT_EQ(ns.run(host), 0) << read_file(host.out_path);

  // Nothing of the records on the console; the ring kept them as always.
  const std::string want =
      P + P + "\nSTOPPED AT: init  skip count =0\nSTOPS AT:\nTRACES AT:\n 1 *" +
      modes_and_controls('J', 0) + P + P + "\nSTOPS AT:\n 1 jstop" + P +
      "\nSTOPPED AT jstop" + P + P + "\nSTOPPED AT (null)" + P + "\nSTOPPED AT jstop" + P +
      "\njfunc through the function\n(null) a null label\njlines first\nsecond\n" + P +
      "\nSTOPPED AT: jstop  skip count =0\nSTOPS AT:\n 1 jstop\nTRACES AT:\n 1 *" +
      modes_and_controls('J', 3) + P + "\njournal_host done\n";
  EXPECT_EQ(read_file(host.out_path), want);

  std::vector<journal_ns::entry> all = ns.entries({"SYSLOG_IDENTIFIER=journal_host"});
  const int record_line = source_line(JOURNAL_HOST_SOURCE, "dbg(\"jrec\"");
  const int lines_line = source_line(JOURNAL_HOST_SOURCE, "dbg(\"jlines\"");
  ASSERT_GT(record_line, 0);
  const std::string addr_10 = std::string(2 * sizeof(void *) - 2, '0') + "10";
  const std::string kinds = "jkinds -3 str ing x " + addr_10 + " 1.5 (null) 7 0.25";
  std::set<std::pair<int, int>> seen;     // (thread, record)
  std::map<int, std::string> tid_of;      // thread -> TID
  std::map<std::string, int> others;      // MESSAGE of the three single records
  std::string pid;
  for (const journal_ns::entry &e : all) {
    EXPECT_EQ(e.repeated, 0) << e.get("MESSAGE");
    EXPECT_EQ(e.get("PRIORITY"), "7");
    EXPECT_EQ(e.get("SYSLOG_IDENTIFIER"), "journal_host");
    EXPECT_EQ(e.get("_TRANSPORT"), "journal");
    if (pid.empty()) pid = e.get("_PID");
    EXPECT_EQ(e.get("_PID"), pid);
    int t, i, tid;
    const std::string msg = e.get("MESSAGE");
    if (std::sscanf(msg.c_str(), "jrec thread %d record %d tid %d", &t, &i, &tid) == 3) {
      EXPECT_EQ(msg, "jrec thread " + std::to_string(t) + " record " + std::to_string(i) +
                         " tid " + std::to_string(tid));
      EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << msg;
      EXPECT_EQ(e.get("MONITOR_LABEL"), "jrec");
      EXPECT_EQ(e.get("MONITOR_LEVEL"), "2");
      EXPECT_EQ(e.get("CODE_FILE"), JOURNAL_HOST_SOURCE);
      EXPECT_EQ(e.get("CODE_LINE"), std::to_string(record_line));
      EXPECT_EQ(e.get("CODE_FUNC"), "worker");
      EXPECT_EQ(e.get("MONITOR_ARG1"), std::to_string(t));
      EXPECT_EQ(e.get("MONITOR_ARG2"), std::to_string(i));
      EXPECT_EQ(e.get("MONITOR_ARG3"), std::to_string(tid));
      EXPECT_FALSE(e.has("MONITOR_ARG4"));
      EXPECT_EQ(e.get("TID"), std::to_string(tid));
      if (!tid_of.count(t)) tid_of[t] = e.get("TID");
      EXPECT_EQ(tid_of[t], e.get("TID"));
      continue;
    }
    others[msg]++;
    if (msg == "jfunc through the function") {
      EXPECT_EQ(e.get("MONITOR_LABEL"), "jfunc");
      EXPECT_EQ(e.get("MONITOR_LEVEL"), "1");
      EXPECT_FALSE(e.has("CODE_FILE")) << "a call of the function has no site";
      EXPECT_FALSE(e.has("CODE_LINE"));
      EXPECT_FALSE(e.has("CODE_FUNC"));
      EXPECT_EQ(e.get("MONITOR_ARG1"), "function");
      EXPECT_FALSE(e.has("MONITOR_ARG2"));
      EXPECT_EQ(e.get("TID"), pid);
    } else if (msg == "(null) a null label") {
      EXPECT_FALSE(e.has("MONITOR_LABEL"));
      EXPECT_EQ(e.get("MONITOR_LEVEL"), "1");
      EXPECT_FALSE(e.has("MONITOR_ARG1"));
    } else if (msg == "jlines first\nsecond") {
      // The format's own newline at its end is not in MESSAGE; one inside it is.
      EXPECT_EQ(e.get("MONITOR_LABEL"), "jlines");
      EXPECT_EQ(e.get("CODE_LINE"), std::to_string(lines_line));
      EXPECT_EQ(e.get("CODE_FUNC"), "main");
      EXPECT_FALSE(e.has("MONITOR_ARG1"));
    } else if (msg == kinds) {
      // Each conversion's value as text: numbers as JSON writes them, the
      // string without quotes, %p as the monitor prints an address.
      const std::vector<std::string> want = {"-3", "str ing", "x", addr_10, "1.5", "(null)", "7", "0.25"};
      for (std::size_t k = 0; k < want.size(); k++)
        EXPECT_EQ(e.get("MONITOR_ARG" + std::to_string(k + 1)), want[k]) << k + 1;
      EXPECT_FALSE(e.has("MONITOR_ARG9"));
      EXPECT_EQ(e.get("CODE_FUNC"), "main");
    } else {
      ADD_FAILURE() << "an entry that no checkpoint wrote: " << msg;
    }
  }
  EXPECT_EQ(seen.size(), 16u * 1000u) << "records missing from the journal";
  std::set<std::string> tids;
  for (const auto &kv : tid_of) tids.insert(kv.second);
  EXPECT_EQ(tids.size(), 16u) << "each thread its own TID";
  EXPECT_EQ(others, (std::map<std::string, int>{{"jfunc through the function", 1},
                                                {"(null) a null label", 1},
                                                {"jlines first\nsecond", 1},
                                                {kinds, 1}}));
  EXPECT_EQ(all.size(), 16u * 1000u + 4u);
}

TEST(Journal, WithNoJournalSocketCannotOpenJournalAndTheTraceModeStays) {
  scratch_dir dir;
  journal_ns::private_journal ns(dir, false);  // an empty /run/systemd: nobody listens
  SKIP_WITHOUT(ns);
  journal_ns::process host;
  host.argv = {JOURNAL_HOST_PATH};
  host.env = {"JOURNAL_HOST_THREADS=1", "JOURNAL_HOST_COUNT=1"};
  host.input = "TRCMD R\nTRCMD J\nSTAT\nTRCMD C\nTRCMD j\nSTAT\nLEVEL 3\nGO\n";
  host.out_path = dir.file("host.out");
  ASSERT_EQ(ns.run(host), 0) << read_file(host.out_path);
  const std::string status_head = "\nSTOPPED AT: init  skip count =0\nSTOPS AT:\nTRACES AT:\n 1 *";
  EXPECT_EQ(read_file(host.out_path),
            P + P + "\nCannot open journal" + P + status_head + modes_and_controls('R', 0) + P +
                P + "\nCannot open journal" + P + status_head + modes_and_controls('C', 0) + P +
                P + "\njrec thread 0 record 0 tid " +
                between(read_file(host.out_path), "record 0 tid ", "\n") +
                "\njkinds -3 str ing x " + std::string(2 * sizeof(void *) - 2, '0') +
                "10 1.5 (null) 7 0.25\n\njfunc through the function\nSTOPPED AT (null)" + P +
                "\njlines first\nsecond\n"
                "\njournal_host done\n");
}

// A record that the journal does not take (journald gone) is reported on the
// console, once for each record, and the program goes on.
TEST(Journal, ARecordThatTheJournalDoesNotTakeIsReported) {
#if !MONITOR_HAS_LIBSYSTEMD
  GTEST_SKIP() << "built without libsystemd";
#endif
  scratch_dir dir;
  journal_ns::private_journal ns(dir, true);
  SKIP_WITHOUT(ns);
  const std::string gate = dir.file("gate");
  write_file(gate, "");
  journal_ns::process host;
  host.argv = {JOURNAL_HOST_PATH};
  host.env = {"JOURNAL_HOST_GATE=" + gate};
  host.input = "TRCMD J\nLEVEL 1\nGO\n";
  host.out_path = dir.file("host.out");
  host.timeout_s = 20;
  int status = -1;
  std::thread run([&] { status = ns.run(host); });
  for (int i = 0; i < 10000 && !file_exists(gate + ".ready"); i++) usleep(1000);
  ns.stop_journald();
  unlink(gate.c_str());
  run.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(host.out_path),
            P + P + P + "\nCannot write journal\nCannot write journal\njournal_host done\n");
}

// The first TRCMD J loads libsystemd, which waits for the dynamic loader's
// lock; a thread held at a checkpoint inside a shared object's constructor
// holds it while the prompt is open.  The prompt does not hang: it answers
// after a while, and once the constructor has ended TRCMD J works.
TEST(Journal, TrcmdJWhileAThreadIsHeldInsideDlopenAnswersAndWorksLater) {
#if !MONITOR_HAS_LIBSYSTEMD
  GTEST_SKIP() << "built without libsystemd";
#endif
  scratch_dir dir;
  journal_ns::private_journal ns(dir, true);
  SKIP_WITHOUT(ns);
  journal_ns::process host;
  host.argv = {JOURNAL_HOST_PATH};
  host.env = {std::string("JOURNAL_HOST_CTOR=") + JOURNAL_CTOR_PATH};
  host.input = "STOP 1 jmain\nLEVEL 1\nGO\nTRCMD J\nSTAT\nGO\nTRCMD J\nSTAT\nGO\n";
  host.out_path = dir.file("host.out");
  host.timeout_s = 20;
  ASSERT_EQ(ns.run(host), 0) << read_file(host.out_path);
  const std::string status_head =
      "\nSTOPPED AT: jmain  skip count =0\nSTOPS AT:\n 1 jmain\nTRACES AT:\n 1 *";
  EXPECT_EQ(read_file(host.out_path),
            P + "\nSTOPS AT:\n 1 jmain" + P + P + "\nSTOPPED AT jmain" + P +
                "\nCannot open journal" + P + status_head + modes_and_controls('C', 1) + P +
                "\nSTOPPED AT jmain" + P + P + status_head + modes_and_controls('J', 1) + P +
                "\njournal_host done\n");
  std::vector<journal_ns::entry> all = ns.entries({"MONITOR_LABEL=jafter"});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].get("MESSAGE"), "jafter after the constructor");
}

// ===== The crash report =====

// A host that crashes with DBG_FAULT=report, one setting of its own (env)
// and input typed at its first prompt.  The sanitizers' fault handlers
// stand aside, as in fault_test.cpp; the report's stdio and symbol reading
// in the handler are by design.
journal_ns::process crashing_host(const scratch_dir &dir, std::vector<std::string> argv,
                                  const std::string &env, const std::string &input) {
  const std::string stand_aside = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
  journal_ns::process host;
  host.argv = std::move(argv);
  host.env = {env, "DBG_FAULT=report", "ASAN_OPTIONS=" + stand_aside,
              "TSAN_OPTIONS=" + stand_aside + ":halt_on_error=1:report_signal_unsafe=0"};
  host.input = input;
  host.out_path = dir.file("host.out");
  return host;
}

TEST(Journal, ACrashInModeJIsOneEntryOfPriorityTwoWithTheBacktraceAndTheLastRecords) {
#if !MONITOR_HAS_LIBSYSTEMD
  GTEST_SKIP() << "built without libsystemd";
#endif
  scratch_dir dir;
  journal_ns::private_journal ns(dir, true);
  SKIP_WITHOUT(ns);
  journal_ns::process host = crashing_host(dir, {CRASH_HOST_PATH}, "CRASH=segv", "TRCMD J\nLEVEL 1\nGO\n");
  EXPECT_EQ(ns.run(host), 128 + SIGSEGV);
  const std::string out = read_file(host.out_path);
  const std::size_t fault = out.find("\nFAULT: SIGSEGV at 0000000000000010 in thread ");
  ASSERT_NE(fault, std::string::npos) << out;
  const std::string fault_line = out.substr(fault + 1, out.find('\n', fault + 1) - fault - 1);
  // After "LAST RECORDS:" the console has the ring's records, then the
  // backtrace, each beginning with a newline.
  const std::string after = out.substr(out.find("\nLAST RECORDS:") + 14);

  std::vector<journal_ns::entry> all = ns.entries({"SYSLOG_IDENTIFIER=crash_host"});
  const journal_ns::entry *report = nullptr;
  int records = 0;
  for (const journal_ns::entry &e : all) {
    if (e.get("PRIORITY") == "2") {
      EXPECT_EQ(report, nullptr) << "one entry for the report";
      report = &e;
    } else {
      EXPECT_EQ(e.get("PRIORITY"), "7");
      EXPECT_EQ(e.get("MONITOR_LABEL"), "crash");
      records++;
    }
  }
  EXPECT_EQ(records, 2);
  ASSERT_NE(report, nullptr) << "no entry of priority 2";
  EXPECT_EQ(report->get("MESSAGE"), fault_line);
  const std::string last = report->get("MONITOR_LAST_RECORDS");
  const std::string bt = report->get("MONITOR_BACKTRACE");
  EXPECT_EQ(last.rfind("crash tid = ", 0), 0u) << last;
  EXPECT_NE(last.find("\ncrash addr = 0000000000000010\n"), std::string::npos) << last;
  EXPECT_EQ(bt.rfind("#0 ", 0), 0u) << bt;
  EXPECT_NE(bt.find(" in main"), std::string::npos) << bt;
  EXPECT_EQ(after.rfind("\n" + last + "\n" + bt, 0), 0u)
      << "the console's report:\n" << after << "\nthe journal's:\n" << last << "\n" << bt;
  EXPECT_EQ(report->get("TID"), fault_line.substr(fault_line.rfind(' ') + 1));
}

// With other threads, the entry's backtrace holds theirs too, as the
// console's report does, from the same answers: the whole text after
// "LAST RECORDS:" (no records here) is the field.
TEST(Journal, ACrashInModeJGivesEveryOtherThreadsFramesInTheEntryAsOnTheConsole) {
#if !MONITOR_HAS_LIBSYSTEMD
  GTEST_SKIP() << "built without libsystemd";
#endif
  scratch_dir dir;
  journal_ns::private_journal ns(dir, true);
  SKIP_WITHOUT(ns);
  journal_ns::process host = crashing_host(dir, {NONSTOP_HOST_PATH, "crash"}, "DBG_CONSOLE=stdio", "TRCMD J\nGO\n");
  EXPECT_EQ(ns.run(host), 128 + SIGSEGV);
  const std::string out = read_file(host.out_path);
  const std::size_t at = out.find("\nLAST RECORDS:");
  ASSERT_NE(at, std::string::npos) << out;
  std::string after = out.substr(at + 14);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), '\n');
  after.pop_back();
  const journal_ns::entry *report = nullptr;
  std::vector<journal_ns::entry> all = ns.entries({"PRIORITY=2"});
  ASSERT_EQ(all.size(), 1u);
  report = &all[0];
  const std::string bt = report->get("MONITOR_BACKTRACE");
  EXPECT_EQ("\n" + bt, after);
  for (const char *shown : {"\nTHREAD ", " sleeper (running)\n#", " spinner (running)\n#",
                            " in crashing_here", " in sleeping_here", " in spinning_here"})
    EXPECT_NE(bt.find(shown), std::string::npos) << shown << " in:\n" << bt;
}

// ===== Without libsystemd, and J as a trace mode only =====

TEST(Journal, WithoutLibsystemdCannotOpenJournalAndTheTraceModeStays) {
  scratch_dir dir;
  journal_library_for_tests("libmonitor-test-no-such-library.so.0");
  std::string out = monitor_session("TRCMD F " + dir.file("trace.txt") + "\nTRCMD J\nSTAT\nGO\n");
  journal_library_for_tests(nullptr);
  EXPECT_NE(out.find(P + "\nCannot open journal" + P + "\nSTOPPED AT: init"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\nMODES: watch = O, stack check = O, trace = F"), std::string::npos) << out;
  EXPECT_NE(dbg_trc_mode, mode_journal);
}

TEST(Journal, JIsATraceModeOnlyAndAStatusFileCannotBringItIn) {
  // Watch and stack modes are saved as numbers; 74, the code of trace mode J
  // (its letter's character code), read back into them is no mode there (E),
  // as any code outside O ... F (and H for the watch mode) is.
  ASSERT_EQ(mode_journal, 'J');
  scratch_dir dir;
  std::string stat = dir.file("STAT.DAT");
  std::string lines = "0\n0\n0\n1\n0\n74\n74\n";
  for (int i = 0; i < 3; i++) lines += Z + "\n";
  lines += "0\n0\n0\n";
  for (int i = 0; i < 20; i++) lines += "\n";
  write_file(stat, lines);
  std::string out = monitor_session("WATMD J\nSTKMD j\nLOAD " + stat + "\nSTAT\nGO\n");
  EXPECT_EQ(out, P + SYN + P + "\n STACK CHECK NOT INSTALLED !" + SYN + P + P +
                     "\nSTOPPED AT: init  skip count =0\nSTOPS AT:\nTRACES AT:"
                     "\nNOW WATCHING: 1=" + Z + " 2=" + Z + " 3=" + Z + SYN + SYN +
                     "\nMODES: watch = E, stack check = E, trace = C"
                     "\nTRACE CONTROLS: gran = 1, skip = 0, level = 0" + P);
}

}  // namespace
