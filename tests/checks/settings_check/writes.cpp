// SPDX-License-Identifier: MIT
// writes.cpp -- what tests/checks/settings_check.sh must find: each line marked
// "write" writes a setting outside settings.cpp; the lines marked "read" only
// read one.  Never compiled.
namespace monitor {
std::int16_t dbg_level;                              // read (a declaration)
void f(saved_settings &s, char *buf, int n) {
  dbg_level = 3;                                     // write
  dbg_gran += 2;                                     // write
  ++dbg_mon_mode;                                    // write
  dbg_trc_mode--;                                    // write
  dbg_stop[1][0] = '\0';                             // write
  std::strcpy(dbg_trc[0], "*");                      // write
  std::snprintf(dbg_stop[n], 40, "%s", buf);         // write
  std::memcpy(dbg_trc, buf, 400);                    // write
  watch_addr(1) = nullptr;                           // write
  record_stamp = 1;                                  // write
  std::sscanf(buf, "%p", &dbg_pt2);                  // write
  settings_owner::state.saved.dbg_level = 1;         // write
  const_cast<std::int16_t &>(dbg_stk_mode) = 0;      // write
  n = dbg_level == 3 ? dbg_gran : dbg_mon_mode;      // read
  s.dbg_level = dbg_level;                           // read
  std::memcpy(buf, dbg_stop, 400);                   // read
  if (dbg_trc_mode != 0 && dbg_level <= n) n = 1;    // read
  std::strcpy(buf, dbg_trc[0]);                      // read
  n = watch_addr(0) == nullptr;                      // read
  dbg_stp_skip = 4;                                  // read (a counter)
  // dbg_level = 5;  in a comment
}
}  // namespace monitor
