// SPDX-License-Identifier: MIT
// fleet_check.cpp -- the check of `make fleet`: reads the collector's journal
// as `journalctl -o json` writes it (standard input) and finds every record
// of every process of every simulated machine there exactly once, with its
// fields and its machine's _HOSTNAME.
//   fleet_check MACHINES PROCESSES RECORDS HOST_PREFIX SOURCE [--quiet]
// Machines are HOST_PREFIX1 ... HOST_PREFIXn; SOURCE is fleet_host.cpp, whose
// record checkpoint gives CODE_FILE and CODE_LINE.  Exit status 0 when all
// are there, 1 otherwise (what is missing or wrong on standard error).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "journal_json.h"

int main(int argc, char **argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s MACHINES PROCESSES RECORDS HOST_PREFIX SOURCE [--quiet]\n",
                 argv[0]);
    return 2;
  }
  const int machines = std::atoi(argv[1]), processes = std::atoi(argv[2]),
            records = std::atoi(argv[3]);
  const std::string prefix = argv[4], source = argv[5];
  const bool quiet = argc > 6 && std::string(argv[6]) == "--quiet";
  int line = 0;
  {
    std::ifstream f(source);
    std::string text;
    for (int n = 1; std::getline(f, text); n++)
      if (text.find("dbg(\"fleet\",") != std::string::npos) line = n;
  }
  char *real = realpath(source.c_str(), nullptr);
  const std::string real_source = real ? real : source;
  std::free(real);
  std::string code_file = real_source;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::vector<journal_ns::entry> entries;
  if (!journal_ns::parse_entries(input, &entries)) {
    std::fprintf(stderr, "fleet_check: the journal's JSON does not read\n");
    return 1;
  }
  // machine -> process -> records seen
  std::map<std::string, std::map<int, std::set<int>>> seen;
  int wrong = 0, twice = 0, total = 0;
  auto bad = [&](const journal_ns::entry &e, const std::string &why) {
    if (!quiet && wrong < 20)
      std::fprintf(stderr, "fleet_check: %s: %s\n", why.c_str(), e.get("MESSAGE").c_str());
    wrong++;
  };
  for (const journal_ns::entry &e : entries) {
    if (e.get("MONITOR_LABEL") != "fleet") continue;
    total++;
    char machine[256];
    int pid, rec, tid;
    const std::string msg = e.get("MESSAGE");
    if (std::sscanf(msg.c_str(), "fleet machine %255s process %d record %d tid %d", machine, &pid,
                    &rec, &tid) != 4) {
      bad(e, "a record that no fleet host wrote");
      continue;
    }
    std::ostringstream want;
    want << "fleet machine " << machine << " process " << pid << " record " << rec << " tid " << tid;
    if (msg != want.str()) bad(e, "MESSAGE");
    if (e.get("_HOSTNAME") != machine) bad(e, "_HOSTNAME " + e.get("_HOSTNAME"));
    if (e.get("_PID") != std::to_string(pid)) bad(e, "_PID");
    if (e.get("TID") != std::to_string(tid)) bad(e, "TID");
    if (e.get("PRIORITY") != "7") bad(e, "PRIORITY");
    if (e.get("MONITOR_LEVEL") != "2") bad(e, "MONITOR_LEVEL");
    if (e.get("SYSLOG_IDENTIFIER") != "fleet_host") bad(e, "SYSLOG_IDENTIFIER");
    if (e.get("CODE_FILE") != code_file) {
      // The same file by another name (a link in the path) is the file too.
      char *real = realpath(e.get("CODE_FILE").c_str(), nullptr);
      if (!real || real_source != real) bad(e, "CODE_FILE " + e.get("CODE_FILE"));
      else code_file = e.get("CODE_FILE");
      std::free(real);
    }
    if (e.get("CODE_LINE") != std::to_string(line)) bad(e, "CODE_LINE " + e.get("CODE_LINE"));
    if (!seen[machine][pid].insert(rec).second) twice++;
  }
  int missing = 0;
  for (int m = 1; m <= machines; m++) {
    std::string name = prefix + std::to_string(m);
    auto it = seen.find(name);
    int procs = it == seen.end() ? 0 : static_cast<int>(it->second.size());
    int count = 0;
    if (it != seen.end())
      for (const auto &p : it->second) {
        count += static_cast<int>(p.second.size());
        for (int r = 0; r < records; r++)
          if (!p.second.count(r)) missing++;
      }
    missing += (processes - procs > 0 ? processes - procs : 0) * records;
    if (!quiet)
      std::printf("fleet: %s: %d processes, %d records\n", name.c_str(), procs, count);
  }
  if (seen.size() > static_cast<std::size_t>(machines)) wrong++;  // a machine not simulated
  const int want_total = machines * processes * records;
  if (!quiet)
    std::printf("fleet: the collector holds %d of %d records (%d missing, %d twice, %d wrong)\n",
                total, want_total, missing, twice, wrong);
  return missing == 0 && twice == 0 && wrong == 0 && total == want_total ? 0 : 1;
}
