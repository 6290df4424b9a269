// SPDX-License-Identifier: MIT
// lineedit.cpp -- the prompt at a terminal: line editing with libedit (when
// the monitor is built with it), the history kept across runs, and Tab
// completion of command words, labels and file names.  libedit is not
// linked: line_editing_load opens it with dlopen, so that a program whose
// console is never at a terminal never loads it.
#include "lineedit.h"

#if MONITOR_HAS_LIBEDIT

#include <dirent.h>
#include <fcntl.h>
#include <histedit.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "loader.h"

namespace monitor {

bool line_editing_built() { return true; }

// ===== libedit, loaded =====

// The functions of libedit that the editor calls, all through the table below.
#define MONITOR_EDIT_FUNCTIONS(X) \
  X(el_init) X(el_end) X(el_set) X(el_gets) X(el_line) X(el_insertstr) X(history_init) X(history)

#define MONITOR_EDIT_POINTER(f) decltype(&::f) f;
static struct {
  MONITOR_EDIT_FUNCTIONS(MONITOR_EDIT_POINTER)
} ed;
#undef MONITOR_EDIT_POINTER

static bool load_tried;  // line_editing_load has run
static bool loaded;      // and found every function

bool line_editing_load() {
  if (load_tried) return loaded;
  load_tried = true;
#define MONITOR_EDIT_LOOK(f) MONITOR_LIBRARY_SYMBOL(ed, f)
  static const library_symbol symbols[] = {MONITOR_EDIT_FUNCTIONS(MONITOR_EDIT_LOOK)};
#undef MONITOR_EDIT_LOOK
  loaded = library_load(libedit_soname, symbols, sizeof symbols / sizeof symbols[0]);
  return loaded;
}
constexpr std::size_t edit_max = 127;  // characters of a line that Tab and the history take

static EditLine *el;
static History *hist;
static FILE *el_in, *el_out;         // the streams the editor was set up on
static char prompt_text[256];        // what the prompt of the current line shows
static char history_path[4096];      // "" when there is no place for it

// ===== History =====

// Makes a folder and the ones it is in (mode 0700 for new ones).
static bool make_folders(char *path) {
  for (char *p = path + 1; *p; p++) {
    if (*p != '/') continue;
    *p = '\0';
    bool ok = mkdir(path, 0700) == 0 || errno == EEXIST;
    *p = '/';
    if (!ok) return false;
  }
  return mkdir(path, 0700) == 0 || errno == EEXIST;
}

// $XDG_STATE_HOME/monitor/history, or ~/.local/state/monitor/history.
static void find_history_path() {
  const char *state = std::getenv("XDG_STATE_HOME");
  const char *home = std::getenv("HOME");
  char dir[sizeof history_path - 16];
  int n;
  if (state && state[0] == '/')
    n = std::snprintf(dir, sizeof dir, "%s/monitor", state);
  else if (home && home[0] == '/')
    n = std::snprintf(dir, sizeof dir, "%s/.local/state/monitor", home);
  else
    return;
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof dir || !make_folders(dir)) return;
  std::snprintf(history_path, sizeof history_path, "%s/history", dir);
}

// A history file of our own: a plain file with no other name.  A second
// hard link is another file's contents, as a symbolic link would be, and is
// neither read nor written.
static bool own_history(const struct stat &st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Writes the history out whole: a file of mode 0600, never followed through
// a symbolic link.  A failure changes nothing at the prompt.
static void save_history() {
  if (!history_path[0]) return;
  // Without waiting for a FIFO's reader, and only into a plain file.
  int fd = open(history_path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !own_history(st) || ftruncate(fd, 0) != 0) {
    close(fd);
    return;
  }
  fchmod(fd, 0600);
  FILE *f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    return;
  }
  HistEvent ev;
  ed.history(hist, &ev, H_SAVE_FP, f);
  std::fclose(f);
}

// ===== Completion =====

constexpr int choice_max = 512;      // choices kept for one Tab
constexpr int choice_len = 256;      // characters of one

struct choices {
  const char *prefix;                // what the word begins with
  std::size_t prefix_len;
  int n;
  char text[choice_max][choice_len];
};

static choices found;

static void add_choice(const char *word, void *ctx) {
  choices &c = *static_cast<choices *>(ctx);
  if (c.n == choice_max || std::strlen(word) >= choice_len) return;
  if (std::strncmp(word, c.prefix, c.prefix_len) != 0) return;
  for (int i = 0; i < c.n; i++)
    if (std::strcmp(c.text[i], word) == 0) return;
  std::strcpy(c.text[c.n++], word);
}

static int by_text(const void *a, const void *b) {
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

void complete_file_names(const char *word, completion_add add, void *ctx) {
  const char *slash = std::strrchr(word, '/');
  char dir[choice_len];
  std::size_t dir_len = slash ? static_cast<std::size_t>(slash - word) + 1 : 0;
  if (dir_len >= sizeof dir) return;
  std::memcpy(dir, word, dir_len);
  dir[dir_len] = '\0';
  const char *base = word + dir_len;
  DIR *d = opendir(dir_len ? dir : ".");
  if (!d) return;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' && base[0] != '.') continue;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    char name[choice_len];
    int n = std::snprintf(name, sizeof name, "%s%s", dir, e->d_name);
    if (n < 0 || static_cast<std::size_t>(n) + 1 >= sizeof name) continue;
    struct stat st;
    if (stat(name, &st) == 0 && S_ISDIR(st.st_mode)) std::strcat(name, "/");
    add(name, ctx);
  }
  closedir(d);
}

static completer completion;

void edit_set_completion(completer fn) { completion = fn; }

// The line and cursor at the last Tab, to tell a second Tab on the same word.
static char last_tab_line[edit_max + 1];
static int last_tab_cursor = -1;

static unsigned char complete(EditLine *e, int) {
  const LineInfo *li = ed.el_line(e);
  std::size_t cursor = static_cast<std::size_t>(li->cursor - li->buffer);
  std::size_t len = static_cast<std::size_t>(li->lastchar - li->buffer);
  char line[edit_max + 1];
  if (len > edit_max) return CC_ERROR;
  std::memcpy(line, li->buffer, len);
  line[len] = '\0';
  std::size_t start = cursor;
  while (start > 0 && line[start - 1] != ' ') start--;
  char prefix[choice_len];
  if (cursor - start >= sizeof prefix) return CC_ERROR;
  std::memcpy(prefix, line + start, cursor - start);
  prefix[cursor - start] = '\0';

  bool second = last_tab_cursor == static_cast<int>(cursor) && std::strcmp(last_tab_line, line) == 0;
  std::strcpy(last_tab_line, line);
  last_tab_cursor = static_cast<int>(cursor);

  found.prefix = prefix;
  found.prefix_len = std::strlen(prefix);
  found.n = 0;
  if (completion && completion(line, start, prefix, add_choice, &found))
    std::qsort(found.text, static_cast<std::size_t>(found.n), sizeof found.text[0], by_text);
  if (found.n == 0) return CC_REFRESH_BEEP;

  // The text that every choice goes on with.
  std::size_t common = std::strlen(found.text[0]);
  for (int i = 1; i < found.n; i++) {
    std::size_t k = 0;
    while (k < common && found.text[i][k] == found.text[0][k]) k++;
    common = k;
  }
  if (common > found.prefix_len || found.n == 1) {
    char add[choice_len + 1];
    std::memcpy(add, found.text[0] + found.prefix_len, common - found.prefix_len);
    add[common - found.prefix_len] = '\0';
    if (found.n == 1 && (common == 0 || found.text[0][common - 1] != '/')) std::strcat(add, " ");
    if (add[0] && ed.el_insertstr(e, add) != 0) return CC_ERROR;
    last_tab_cursor = -1;
    return CC_REFRESH;
  }
  if (!second) return CC_REFRESH_BEEP;
  // A second Tab: the choices, under the line, and the line again.
  std::fputc('\n', el_out);
  for (int i = 0; i < found.n; i++) std::fprintf(el_out, "%s%s", i ? "  " : "", found.text[i]);
  std::fputc('\n', el_out);
  return CC_REDISPLAY;
}

// ===== The editor =====

static char *prompt_fn(EditLine *) { return prompt_text; }

static bool set_up(FILE *in, FILE *out) {
  if (el && el_in == in && el_out == out) return true;
  if (el) ed.el_end(el);
  el_in = in;
  el_out = out;
  el = ed.el_init("monitor", in, out, out);
  if (!el) return false;
  if (!hist) {
    hist = ed.history_init();
    HistEvent ev;
    ed.history(hist, &ev, H_SETSIZE, 1000);
    ed.history(hist, &ev, H_SETUNIQUE, 1);
    find_history_path();
    struct stat st;  // a FIFO or a device would make the load wait
    if (history_path[0] && lstat(history_path, &st) == 0 && own_history(st))
      ed.history(hist, &ev, H_LOAD, history_path);
  }
  ed.el_set(el, EL_EDITOR, "emacs");
  ed.el_set(el, EL_PROMPT, prompt_fn);
  ed.el_set(el, EL_HIST, ed.history, hist);
  // Ctrl-C comes as a key, which clears the line, instead of as SIGINT.
  ed.el_set(el, EL_SETTY, "-d", "-isig", nullptr);
  ed.el_set(el, EL_ADDFN, "monitor-complete", "complete a command, label or file name", complete);
  static const char *const binds[][2] = {
      {"^I", "monitor-complete"},      {"^C", "em-kill-line"},
      {"^R", "em-inc-search-prev"},    {"^W", "ed-delete-prev-word"},
      {"^U", "vi-kill-line-prev"},     {"^K", "ed-kill-line"},
      {"^A", "ed-move-to-beg"},        {"^E", "ed-move-to-end"},
      {"\\e[A", "ed-prev-history"},    {"\\e[B", "ed-next-history"},
      {"\\e[C", "ed-next-char"},       {"\\e[D", "ed-prev-char"},
      {"\\eOA", "ed-prev-history"},    {"\\eOB", "ed-next-history"},
      {"\\eOC", "ed-next-char"},       {"\\eOD", "ed-prev-char"},
      {"\\e[H", "ed-move-to-beg"},     {"\\e[F", "ed-move-to-end"},
      {"\\eOH", "ed-move-to-beg"},     {"\\eOF", "ed-move-to-end"},
      {"\\e[1~", "ed-move-to-beg"},    {"\\e[4~", "ed-move-to-end"},
      {"\\e[3~", "ed-delete-next-char"},
  };
  for (const auto &b : binds) ed.el_set(el, EL_BIND, b[0], b[1], nullptr);
  return true;
}

int edit_line(FILE *in, FILE *out, const char *prompt, char *buf, std::size_t size) {
  buf[0] = '\0';
  if (!loaded || !set_up(in, out)) return -1;
  std::snprintf(prompt_text, sizeof prompt_text, "%s", prompt);
  // The prompt is on the screen already: the editor writes it again from
  // the start of the line, so that it knows where the line begins.
  std::fputc('\r', out);
  std::fflush(out);
  last_tab_cursor = -1;
  int count = 0;
  const char *line = ed.el_gets(el, &count);
  if (!line || count <= 0) {
    // Ctrl-D on an empty line, or the terminal has gone: GO for this prompt.
    std::fputc('\n', out);
    std::fflush(out);
    return line_ended;
  }
  std::size_t n = static_cast<std::size_t>(count);
  if (n && line[n - 1] == '\n') n--;
  if (n) {
    char entry[edit_max + 1];
    std::size_t k = n < sizeof entry - 1 ? n : sizeof entry - 1;
    std::memcpy(entry, line, k);
    entry[k] = '\0';
    HistEvent ev;
    ed.history(hist, &ev, H_ENTER, entry);
    save_history();
  }
  if (n + 1 > size) {
    std::memcpy(buf, line, size - 1);
    buf[size - 1] = '\0';
    return line_too_long;
  }
  std::memcpy(buf, line, n);
  buf[n] = '\0';
  return n == 0 ? line_empty : line_ok;
}

#else  // no libedit: plain lines

namespace monitor {

bool line_editing_built() { return false; }

bool line_editing_load() { return false; }
void edit_set_completion(completer) {}

void complete_file_names(const char *, completion_add, void *) {}

int edit_line(FILE *, FILE *, const char *, char *buf, std::size_t) {
  buf[0] = '\0';
  return -1;
}

#endif

}  // namespace monitor
