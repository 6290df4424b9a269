// SPDX-License-Identifier: MIT
// statfile.cpp -- the status file: SAVE writes the settings as 33 text lines,
// LOAD reads them back.  SAVE replaces an old file only once the new one is
// complete (replace_file), so a failed SAVE never damages it.
#include <cstring>

#include "monitor.h"

#include "dialog.h"
#include "settings.h"
#include "fileio.h"
#include "format.h"
#include "hwwatch.h"
#include "statfile.h"

namespace monitor {

static const char *status_name(const char *filename) { return *filename ? filename : "STAT.DAT"; }

// ===== SAVE =====

// One line per value, field by field in the table's order.
static bool write_lines(FILE *f, void *) {
  saved_settings s;
  settings_copy(&s);
  bool ok = true;
  for (int i = 0; i < saved_field_count; i++) {
    const saved_field &field = saved_fields[i];
    for (int k = 0; k < field.count; k++) {
      const void *v = field_value(s, field, k);
      int n = 0;
      switch (field.kind) {
        case field_int16: n = io_fprintf(f, "%d\n", *static_cast<const std::int16_t *>(v)); break;
        case field_addr: n = io_fprintf(f, "%s\n", atext(*static_cast<void *const *>(v)).s); break;
        case field_int32:
          n = io_fprintf(f, "%ld\n", static_cast<long>(*static_cast<const std::int32_t *>(v)));
          break;
        case field_pattern: n = io_fprintf(f, "%s\n", static_cast<const char *>(v)); break;
      }
      ok = n >= 0 && ok;
    }
  }
  return ok;
}

void dbg_save(const char *filename) {
  const char *name = status_name(filename);
  if (ask_overwrite(name, false) == overwrite_denied) return;
  file_report(dbg_stream, replace_file(name, {write_lines, nullptr, dbg_stream}), name);
}

// ===== LOAD =====

// Each scan skips leading white space; a field whose text does not fit its
// conversion, or lies outside the field's range (or is 0 where the field is
// never 0), keeps its value.
template <class T>
static void load_number(FILE *f, const saved_field &field, T *value) {
  long v;
  if (std::fscanf(f, "%ld", &v) == 1 && v >= field.min && v <= field.max && (v != 0 || !field.nonzero))
    *value = static_cast<T>(v);
}

static void load_addr(FILE *f, void **field) {
  void *v;
  if (std::fscanf(f, "%p", &v) == 1) *field = v;
}

// Characters that LOAD reads from the pattern lines at most.  A file written
// by SAVE holds fewer than 1000; the bound ends the reading of a file that
// never ends a line (LOAD /dev/zero) as if the file had ended there.
constexpr long load_budget = 1L << 20;

// Reads one pattern line into slot, keeping its first 39 characters and
// skipping the rest of the line; a CR right before the newline belongs to
// the line end.  False at the end of the file before any character, which
// leaves the slot as it was, and when the budget runs out (the slot keeps
// what was read); no line is read after a false.
static bool load_pattern(FILE *f, char *slot, long *budget) {
  int c = std::getc(f);
  if (c == EOF) return false;
  int n = 0;
  bool more = true;
  while (c != EOF && c != '\n') {
    if (--*budget < 0) {
      more = false;
      break;
    }
    int next = std::getc(f);
    if (c == '\r' && next == '\n') break;
    if (n < lst_width - 1) slot[n++] = static_cast<char>(c);
    c = next;
  }
  slot[n] = '\0';
  // CRs that end the pattern go too: no typed pattern ends in one (a CR is
  // white space at the prompt), and SAVE could not write one back.
  for (std::size_t len = std::strlen(slot); len > 0 && slot[len - 1] == '\r';) slot[--len] = '\0';
  return more;
}

// Skips the line end after the last number: a newline, or a CR and a newline.
static void skip_line_end(FILE *f) {
  if (std::getc(f) != '\r') return;
  int c = std::getc(f);
  if (c != '\n' && c != EOF) std::ungetc(c, f);
}

void dbg_load(const char *filename) {
  const char *name = status_name(filename);
  FILE *f = open_input(name);
  if (!f) {
    file_report(dbg_stream, file_cannot_open, name);
    return;
  }
  // Read into a copy first, so that a file that cannot be read to its end
  // changes nothing.
  saved_settings s;
  settings_copy(&s);
  bool more = true;
  long budget = load_budget;
  for (int i = 0; i < saved_field_count && more; i++) {
    const saved_field &field = saved_fields[i];
    // The line end after the last number, before the first pattern line.
    if (field.kind == field_pattern && i > 0 && saved_fields[i - 1].kind != field_pattern)
      skip_line_end(f);
    for (int k = 0; k < field.count && more; k++) {
      void *v = field_value(s, field, k);
      switch (field.kind) {
        case field_int16: load_number(f, field, static_cast<std::int16_t *>(v)); break;
        case field_addr: load_addr(f, static_cast<void **>(v)); break;
        case field_int32: load_number(f, field, static_cast<std::int32_t *>(v)); break;
        case field_pattern: more = load_pattern(f, static_cast<char *>(v), &budget); break;
      }
    }
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    std::fprintf(dbg_stream, "\nCannot read %s", name);
    return;
  }
  // Mode H is armed at the loaded addresses, as WATMD H arms it; where it
  // cannot be (the message says why), the watch mode and the watch slots
  // keep what they had, and the rest is loaded.
  if (s.dbg_mon_mode != mode_hardware) {
    hw_disarm();
  } else if (!hw_arm_all(s.pt)) {
    s.dbg_mon_mode = dbg_mon_mode;
    for (int i = 0; i < 3; i++) {
      s.pt[i] = watch_addr(i);
      s.old[i] = watch_old(i);
    }
  }
  settings_take(s);
}

}  // namespace monitor
