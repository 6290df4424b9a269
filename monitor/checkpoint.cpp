// checkpoint.cpp -- the checkpoint call dbg: wildcard matching of labels
// against the stop and trace lists, the watch check, trace records and stops.
#include "monitor.h"

#include <cstring>

// ===== Pattern matching =====

int patmat(const char *str1, const char *str2) {
  while (*str1 && *str2 && (*str1 == *str2 || *str2 == '?')) {
    str1++;
    str2++;
  }
  if (*str1 == '\0') {
    while (*str2 == '?' || *str2 == '*') str2++;
    return *str2 == '\0';
  }
  return *str2 == '*';
}

int inlist(const lst list, const char *str) {
  for (int i = 0; i < lst_slots; i++)
    if (patmat(str, list[i])) return 1;
  return 0;
}

// What a list holds, kept by lists_changed so that the common cases of a
// silent checkpoint need no scan: a list of empty slots only matches exactly
// the empty label.
static bool stop_all_empty;
static bool trc_all_empty;

static bool all_empty(const lst list) {
  for (int i = 0; i < lst_slots; i++)
    if (list[i][0]) return false;
  return true;
}

void lists_changed() {
  stop_all_empty = all_empty(dbg_stop);
  trc_all_empty = all_empty(dbg_trc);
}

static inline bool matches(const lst list, bool only_empty, const char *label) {
  return only_empty ? *label == '\0' : inlist(list, label);
}

// ===== Watch check =====

void wtch_rpt(std::int32_t old, void *ptr) {
  std::int32_t now = 0;
  safe_read(&now, ptr, sizeof now);
  std::fputs("\nWATCH: ", dbg_stream);
  std::fprintf(dbg_stream, " %s old = %lx, new = %lx", atext(ptr).s,
               static_cast<unsigned long>(static_cast<std::uint32_t>(old)),
               static_cast<unsigned long>(static_cast<std::uint32_t>(now)));
}

int watch() {
  void *const addr[3] = {dbg_pt1, dbg_pt2, dbg_pt3};
  std::int32_t *const old[3] = {&dbg_old1, &dbg_old2, &dbg_old3};
  std::int32_t now[3];
  bool ok[3];
  safe_read_words(addr, now, ok);
  int result = 1;
  for (int i = 0; i < 3; i++) {
    // A slot that is off, or whose memory cannot be read, counts as unchanged.
    if (!addr[i] || !ok[i] || now[i] == *old[i]) continue;
    result = 0;
    wtch_rpt(*old[i], addr[i]);
    *old[i] = now[i];
  }
  return result;
}

// ===== The checkpoint =====

extern "C" DBG_FRAME void dbg(const char *stop, int level, const char *format, ...) {
  if (!dbg_stream) return;  // dbg_init has not run
  const char *label = stop ? stop : "";
  bool due = false;

  if (dbg_mon_mode == mode_all && watch() != 1) due = true;

  if (matches(dbg_stop, stop_all_empty, label)) {
    if (dbg_mon_mode == mode_stop) watch();
    if (dbg_stp_skip != 0)
      count_down(&dbg_stp_skip);
    else
      due = true;
  }

  if (level <= dbg_level && matches(dbg_trc, trc_all_empty, label)) {
    dbg_count = static_cast<std::int16_t>((dbg_count + 1) % dbg_gran);
    if (dbg_count != 0 || dbg_trc_skip != 0) {
      if (dbg_trc_skip != 0) count_down(&dbg_trc_skip);
    } else {
      if (dbg_mon_mode == mode_trace && watch() != 1) due = true;
      if (format) {
        va_list args;
        if (stop) {
          std::fprintf(dbg_stream, "\n%s ", stop);
          va_start(args, format);
          dbg_vfprintf(dbg_stream, format, args);
          va_end(args);
        }
        if (dbg_trc_mode == mode_file || dbg_trc_mode == mode_all) {
          va_start(args, format);
          bool opened = trc_record(stop ? stop : "(null)", format, args);
          va_end(args);
          if (!opened) return;  // "Cannot open" ends the checkpoint, stop or not
        }
      }
    }
  }

  if (due) {
    std::fprintf(dbg_stream, "\nSTOPPED AT %s", stop ? stop : "(null)");
    dbg_cmds(stop);
  }
}
