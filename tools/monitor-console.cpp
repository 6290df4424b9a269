// SPDX-License-Identifier: MIT
// monitor-console.cpp -- the client of a socket console (DBG_CONSOLE=unix or
// unix:PATH): a session with one program, whose socket a process id or a
// path names, until the monitor closes the connection; --list and -c reach
// many programs at once (fleet.cpp).  At a terminal the lines are edited as
// at the monitor's own prompt (line editing, history and completion, when
// the monitor is built with libedit).
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "client.h"
#include "cmdwords.h"
#include "lineedit.h"
#include "socket_place.h"

using namespace monitor;

static const char usage_text[] =
    "usage: monitor-console TARGET\n"
    "       monitor-console -c COMMANDS [--wait S] TARGET... | --all | --all-users\n"
    "       monitor-console -n TARGET\n"
    "       monitor-console -n -c COMMANDS TARGET... | --all\n"
    "       monitor-console --follow [--json] TARGET\n"
    "       monitor-console --list [--json]\n"
    "       monitor-console --help | --version\n"
    "\n"
    "The client of the monitor's socket console (DBG_CONSOLE=unix or unix:PATH).\n"
    "A TARGET is a process id, whose socket is PID.sock in the folder of your\n"
    "sockets, or the path of a socket.\n"
    "\n"
    "  TARGET       a session: the program stops at its next checkpoint and the\n"
    "               lines typed are its commands; the end of input (Ctrl-D on an\n"
    "               empty line) resumes it and hangs up.  Ctrl-C while it runs\n"
    "               breaks in at its next checkpoint; a second Ctrl-C before it\n"
    "               stops ends the client.\n"
    "  -n, --no-stop\n"
    "               a non-stop session: no thread is held and no checkpoint is\n"
    "               needed; the commands run while the program runs (STAT begins\n"
    "               with RUNNING), GO ends the session, and a stop that comes\n"
    "               (a STOP pattern, Ctrl-C) becomes its prompt until GO.  With\n"
    "               -c, the commands run so in every target, with no records.\n"
    "  --follow     the records that the program's ring holds, then every trace\n"
    "               record it writes, one a line, until Ctrl-C, the end of input\n"
    "               or the program's end; the program is not disturbed, and\n"
    "               \"(N records not sent)\" stands for those it wrote faster\n"
    "               than they were read.\n"
    "  --list       one line for each monitored process of yours: PID PROGRAM\n"
    "               STATE, STATE being running, stopped at LABEL, operator\n"
    "               connected or not answering.  The program is not disturbed.\n"
    "               Run as root: PID USER PROGRAM STATE, for every user.\n"
    "  --json       with --list: one JSON object a line, with pid, program, user,\n"
    "               state (running, stopped, fault, operator, not answering)\n"
    "               and the label where it is stopped.  With --follow: each\n"
    "               record as a JSON line, as trace mode L writes it, and\n"
    "               {\"not_sent\": N} for the records not sent.\n"
    "  -c COMMANDS  in every TARGET, or --all of them, at once: break in, run\n"
    "               COMMANDS (separated by ';'), GO unless they resumed the\n"
    "               program, hang up.  At a crash's FAULT prompt no GO is\n"
    "               sent: the crash waits for the next operator.  Each line\n"
    "               of the answers is prefixed with the process id.\n"
    "               --commands=COMMANDS is the same.\n"
    "  --wait S     with -c: a program that reaches no checkpoint within S\n"
    "               seconds (default 5) is left running as if nobody had come.\n"
    "  --all        with -c: every monitored process of yours.\n"
    "  --all-users  with -c, for root: every monitored process of every user.\n"
    "  -h, --help   this text.\n"
    "  --version    the version.\n"
    "\n"
    "A value follows its option as -cCOMMANDS, -c COMMANDS, --wait=S or --wait S.\n"
    "\"--\" ends the options, so that a target after it may begin with '-'.\n"
    "\n"
    "Environment:\n"
    "  XDG_RUNTIME_DIR  the folder of your sockets is $XDG_RUNTIME_DIR/monitor,\n"
    "                   or /tmp/monitor-UID when it is unset or not yours.\n"
    "  TERM             lines are edited at a terminal unless TERM is unset or\n"
    "                   \"dumb\".\n"
    "  XDG_STATE_HOME   the history of typed lines is kept in\n"
    "  HOME             $XDG_STATE_HOME/monitor/history, or\n"
    "                   ~/.local/state/monitor/history when it is unset.\n"
    "\n"
    "Exit status: 0 after a session; 1 when none took place (no such socket,\n"
    "console busy, refused), or when a program of -c did not run every command;\n"
    "2 for a wrong command line.\n"
    "\n"
    "Run as root, the client reaches every user's programs (a process id is\n"
    "looked for in root's folder, then in the others': /tmp/monitor-UID and\n"
    "/run/user/UID/monitor), takes only a listener of the folder's user whose\n"
    "process id is the socket's name, and shows the programs' control\n"
    "characters as '?'.\n";

// ===== The session's state =====

static char sock_path[path_max];  // the program's socket
static int sock = -1;             // the operator's connection

// Ctrl-C, as SIGINT: a byte on this pipe wakes the session's wait.
static int wake_pipe[2] = {-1, -1};
static volatile sig_atomic_t interrupted;
static bool break_asked;  // a break-in has been asked for by this client

static void on_interrupt(int) {
  int saved = errno;
  interrupted = 1;
  if (write(wake_pipe[1], "", 1) < 0) {
  }
  errno = saved;
}

static void install_interrupt() {
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);  // no SA_RESTART: the wait ends at once
}

// Ctrl-C: while the program runs, the break-in at its next checkpoint (at a
// prompt nothing changes, and the terminal has dropped the line typed); a
// second one while the first still waits for a checkpoint ends the client.
// False when the client is to end.
static bool take_interrupt() {
  char drained[16];
  while (read(wake_pipe[0], drained, sizeof drained) > 0) {
  }
  if (!interrupted) return true;
  interrupted = 0;
  char answer[64];
  if (!ask(sock_path, request_break, answer, sizeof answer, 1000)) return true;
  if (strcmp(answer, break_pending_answer) == 0 && break_asked) return false;
  if (strcmp(answer, break_set_answer) == 0 || strcmp(answer, break_pending_answer) == 0)
    break_asked = true;
  return true;
}

// ===== Output =====
// The first bytes are held back while they are the beginning of the busy
// notice, which is no session: it goes to standard error instead.

static const char busy_notice[] = "\nConsole busy\n";
static std::size_t held;  // bytes of the notice received, not yet shown
static bool showing;      // the output has turned out to be a session's
static bool input_over;   // the client has ended its input (hung up its side)

static bool show(const char *buf, std::size_t n) {
  if (!showing) {
    std::size_t k = 0;
    while (k < n && held < sizeof busy_notice - 1 && buf[k] == busy_notice[held]) k++, held++;
    if (k == n) return true;  // the notice so far: what comes next, or the end, decides
    showing = true;
    if (!write_all(STDOUT_FILENO, busy_notice, held)) return false;
    buf += k;
    n -= k;
  }
  return write_all(STDOUT_FILENO, buf, n);
}

// The exit status once the monitor has closed the connection.
static int session_end() {
  if (showing) return 0;
  if (held == sizeof busy_notice - 1) {
    fprintf(stderr, "monitor-console: %s: console busy: another operator is connected\n",
            sock_path);
    return 1;
  }
  if (held > 0) return write_all(STDOUT_FILENO, busy_notice, held) ? 0 : 1;
  pid_t pid;
  uid_t uid;
  if (peer_of(sock, &pid, &uid) && uid != geteuid())
    fprintf(stderr, "monitor-console: %s: refused: the program runs as user %u\n", sock_path,
            static_cast<unsigned>(uid));
  else if (input_over)
    fprintf(stderr,
            "monitor-console: %s: the input ended before the program reached a checkpoint\n",
            sock_path);
  else
    fprintf(stderr, "monitor-console: %s: the program closed the connection without a session\n",
            sock_path);
  return 1;
}

// ===== Plain lines =====

// Copies standard input to the monitor and the monitor's output to standard
// output.  The end of input: the monitor takes it as GO, answers what is
// left and hangs up.
static int plain_session() {
  bool watching_input = !input_over;
  char buf[4096];
  for (;;) {
    struct pollfd p[3] = {{sock, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(p, watching_input ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (p[1].revents && !take_interrupt()) return 0;  // hung up: GO
    if (p[0].revents) {
      ssize_t n = read(sock, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return session_end();  // the monitor closed the connection
      printable(buf, static_cast<std::size_t>(n));
      if (!show(buf, static_cast<std::size_t>(n))) return 1;
    }
    if (watching_input && p[2].revents) {
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        shutdown(sock, SHUT_WR);
        input_over = true;
        watching_input = false;
      } else if (!write_all(sock, buf, static_cast<std::size_t>(n))) {
        return session_end();
      }
    }
  }
}

// ===== Edited lines =====
// Between lines the terminal is in a mode without line buffering and echo,
// so that the first key of a line is seen at once; the editor then takes
// the line.  What the monitor writes meanwhile is shown as it comes; the
// text after its last newline is the prompt that the editor shows again.

static struct termios saved_modes;

static void restore_modes() { tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes); }

static void on_signal(int sig) {
  restore_modes();
  signal(sig, SIG_DFL);
  raise(sig);
}

static int edited_session() {
  if (tcgetattr(STDIN_FILENO, &saved_modes) != 0) return plain_session();
  atexit(restore_modes);
  signal(SIGTERM, on_signal);
  signal(SIGHUP, on_signal);
  struct termios waiting = saved_modes;
  waiting.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  waiting.c_cc[VMIN] = 1;
  waiting.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &waiting);

  char tail[256] = "";  // the monitor's output after its last newline
  size_t tail_len = 0;
  char buf[4096];
  for (;;) {
    struct pollfd p[3] = {{sock, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (p[1].revents && !take_interrupt()) return 0;  // hung up: GO
    if (p[0].revents) {
      ssize_t n = read(sock, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return session_end();
      // The mode for the next key before the prompt is seen.
      tcsetattr(STDIN_FILENO, TCSANOW, &waiting);
      printable(buf, static_cast<std::size_t>(n));
      if (!show(buf, static_cast<std::size_t>(n))) return 1;
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i] == '\n')
          tail_len = 0;
        else if (tail_len + 1 < sizeof tail)
          tail[tail_len++] = buf[i];
      }
      tail[tail_len] = '\0';
      continue;
    }
    if (!p[2].revents) continue;
    char line[128];
    int got = edit_line(stdin, stdout, tail, line, sizeof line);
    if (got == line_ended) {  // Ctrl-D on an empty line: hang up, which is GO
      shutdown(sock, SHUT_WR);
      input_over = true;
      restore_modes();
      return plain_session();
    }
    tail_len = 0;
    tail[0] = '\0';
    size_t len = strlen(line);
    line[len] = '\n';
    if (!write_all(sock, line, len + 1)) return session_end();
    tcsetattr(STDIN_FILENO, TCSANOW, &waiting);  // the editor gave the terminal back
  }
}

// Whether the connection fd (from a connect to sock_path, -1 with errno
// when it failed) reached a listener that passes the checks; otherwise
// says why on standard error.
static bool reached(int fd) {
  char why[160];
  if (fd < 0) {
    const char *reason = errno == ECONNREFUSED ? "nothing listens there (the program has ended)"
                         : errno == ENOENT     ? "no such socket"
                                               : strerror(errno);
    fprintf(stderr, "monitor-console: %s: %s\n", sock_path, reason);
    return false;
  }
  if (!listener_checked(fd, sock_path, why, sizeof why)) {
    fprintf(stderr, "monitor-console: %s: %s\n", sock_path, why);
    return false;
  }
  return true;
}
// ===== Options =====

static int usage_error(const char *why) {
  fprintf(stderr, "monitor-console: %s\n(monitor-console --help tells how to use it)\n", why);
  return 2;
}

static int session(const char *target, bool nonstop) {
  char why[160];
  if (!target_path(target, sock_path, why, sizeof why)) {
    fprintf(stderr, "monitor-console: %s: %s\n", target, why);
    return 1;
  }
  sock = nonstop ? connect_nonstop(sock_path, false, 5000) : connect_operator(sock_path);
  if (sock == nonstop_busy || sock == nonstop_unknown) {
    const char *slash = strrchr(sock_path, '/');
    long pid = socket_name_pid(slash ? slash + 1 : sock_path);
    if (sock == nonstop_busy)
      fprintf(stderr, "monitor-console: %s: console busy: another operator is connected\n",
              sock_path);
    else if (pid)
      fprintf(stderr, "%ld: this program's monitor has no non-stop sessions\n", pid);
    else
      fprintf(stderr, "%s: this program's monitor has no non-stop sessions\n", sock_path);
    return 1;
  }
  if (!reached(sock)) return 1;
  signal(SIGPIPE, SIG_IGN);
  install_interrupt();
  const char *term = getenv("TERM");
  bool editing = line_editing_built() && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && term &&
                 *term && strcmp(term, "dumb") != 0 && line_editing_load();
  if (editing) edit_set_completion(complete_command_line);  // command words and file names
  return editing ? edited_session() : plain_session();
}

// ===== Following =====

// --follow: the records, one a line, until the program ends, the input
// ends, or Ctrl-C.
static int follow(const char *target, bool json) {
  char why[160];
  if (!target_path(target, sock_path, why, sizeof why)) {
    fprintf(stderr, "monitor-console: %s: %s\n", target, why);
    return 1;
  }
  int fd = send_request(sock_path, json ? request_follow_json : request_follow);
  if (!reached(fd)) return 1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);
  // The first line tells a follower's stream from a refusal.
  static const char too_many[] = "Too many followers\n", unknown[] = "unknown request\n";
  char first[32];
  std::size_t have = 0;
  bool decided = false, input = true;
  char buf[65536];
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(p, input ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (input && p[1].revents) {
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        if (isatty(STDIN_FILENO) || n < 0) return 0;  // the end of input ends it
        input = false;  // /dev/null and the like: follow to the program's end
      }
    }
    if (!p[0].revents) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!decided && have && !write_all(STDOUT_FILENO, first, have)) return 1;
      return 0;  // the program has ended
    }
    std::size_t from = 0;
    if (!decided) {
      // Held back while it may be a refusal.
      while (from < static_cast<std::size_t>(n) && have < sizeof first) first[have++] = buf[from++];
      bool busy = have >= sizeof too_many - 1 && memcmp(first, too_many, sizeof too_many - 1) == 0;
      bool old = have >= sizeof unknown - 1 && memcmp(first, unknown, sizeof unknown - 1) == 0;
      if (busy || old) {
        const char *slash = strrchr(sock_path, '/');
        long pid = socket_name_pid(slash ? slash + 1 : sock_path);
        if (pid) fprintf(stderr, "%ld: ", pid);
        else fprintf(stderr, "%s: ", sock_path);
        fputs(busy   ? "Too many followers\n"
              : json ? "this program's monitor has no JSON followers\n"
                     : "this program's monitor has no followers\n",
              stderr);
        return 1;
      }
      bool may_be = memcmp(first, too_many, have < sizeof too_many - 1 ? have : sizeof too_many - 1) == 0 ||
                    memcmp(first, unknown, have < sizeof unknown - 1 ? have : sizeof unknown - 1) == 0;
      if (may_be && have < sizeof too_many - 1) continue;
      if (!write_all(STDOUT_FILENO, first, have)) return 1;
      decided = true;
    }
    if (!write_all(STDOUT_FILENO, buf + from, static_cast<std::size_t>(n) - from)) return 1;
  }
}

// The options, in getopt_long's terms.  A long option without a short
// letter has a value from opt_long_only on.
enum : int {
  opt_long_only = 256,
  opt_list,
  opt_all,
  opt_all_users,
  opt_wait,
  opt_version,
  opt_follow,
  opt_json,
};

// ':' first: a missing value is told apart from an unknown option.  As with
// GNU tools, options may come after the targets too, and "--" ends them.
static const char short_options[] = ":c:hn";
static const struct option long_options[] = {
    {"commands", required_argument, nullptr, 'c'},
    {"wait", required_argument, nullptr, opt_wait},
    {"list", no_argument, nullptr, opt_list},
    {"all", no_argument, nullptr, opt_all},
    {"all-users", no_argument, nullptr, opt_all_users},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, opt_version},
    {"no-stop", no_argument, nullptr, 'n'},
    {"follow", no_argument, nullptr, opt_follow},
    {"json", no_argument, nullptr, opt_json},
    {nullptr, 0, nullptr, 0},
};

// How many long options begin with the len bytes of name.
static int prefix_matches(const char *name, int len) {
  int n = 0;
  for (const struct option *o = long_options; o->name; o++)
    if (strncmp(o->name, name, len) == 0) n++;
  return n;
}

// What getopt_long found wrong with the option it returned '?' or ':' for,
// in GNU's words: the option as it was written is argv[optind - 1] (the
// option letter optopt, when it was one of a group of short options).
static int option_error(int got, char **argv) {
  char why[200];
  const char *arg = argv[optind - 1];
  bool is_long = strncmp(arg, "--", 2) == 0;
  if (is_long) {
    const char *eq = strchr(arg, '=');
    int name_len = eq ? static_cast<int>(eq - arg) : static_cast<int>(strlen(arg));
    if (got == ':')
      snprintf(why, sizeof why, "option '%.*s' requires an argument", name_len, arg);
    else if (optopt != 0 && eq)
      snprintf(why, sizeof why, "option '%.*s' doesn't allow an argument", name_len, arg);
    else if (optopt == 0 && prefix_matches(arg + 2, name_len - 2) > 1) {
      int n = snprintf(why, sizeof why, "option '%.*s' is ambiguous; possibilities:", name_len, arg);
      for (const struct option *o = long_options; o->name && n > 0 && n < int(sizeof why); o++)
        if (strncmp(o->name, arg + 2, name_len - 2) == 0)
          n += snprintf(why + n, sizeof why - n, " '--%s'", o->name);
    } else
      snprintf(why, sizeof why, "unrecognized option '%s'", arg);
  } else if (got == ':') {
    snprintf(why, sizeof why, "option requires an argument -- '%c'", optopt);
  } else {
    snprintf(why, sizeof why, "invalid option -- '%c'", optopt);
  }
  return usage_error(why);
}

int main(int argc, char **argv) {
  const char *commands = nullptr;
  double wait_s = 5;
  bool list = false, all = false, all_users = false, nonstop = false, following = false,
       json = false;
  opterr = 0;  // the messages are the client's own (option_error)
  for (;;) {
    int got = getopt_long(argc, argv, short_options, long_options, nullptr);
    if (got == -1) break;
    switch (got) {
      case 'h':
        fputs(usage_text, stdout);
        return 0;
      case opt_version:
        printf("monitor-console %s\n", MONITOR_CONSOLE_VERSION);
        return 0;
      case opt_list:
        list = true;
        break;
      case opt_all:
        all = true;
        break;
      case opt_all_users:
        all_users = true;
        break;
      case 'c':
        commands = optarg;
        break;
      case 'n':
        nonstop = true;
        break;
      case opt_follow:
        following = true;
        break;
      case opt_json:
        json = true;
        break;
      case opt_wait: {
        char *end;
        wait_s = strtod(optarg, &end);
        if (end == optarg || *end || !(wait_s >= 0 && wait_s <= 86400))
          return usage_error("--wait takes a number of seconds");
        break;
      }
      default:  // '?' or ':'
        return option_error(got, argv);
    }
  }
  int first_target = optind;
  int targets = argc - first_target;
  if (list) {
    if (commands || all || all_users || targets || nonstop)
      return usage_error("--list takes nothing else");
    return list_processes(json);
  }
  if (json && !following) return usage_error("--json goes with --list or --follow");
  if (following) {
    if (commands || all || all_users || nonstop || targets != 1)
      return usage_error("--follow takes one target and nothing else");
    return follow(argv[first_target], json);
  }
  if (all_users && !as_root()) return usage_error("--all-users is for root");
  if (all && all_users) return usage_error("--all or --all-users, not both");
  if (commands) {
    if ((all || all_users) == (targets > 0)) return usage_error("-c needs targets or --all, not both");
    return run_everywhere(commands, argv + first_target, targets, all, all_users, wait_s, nonstop);
  }
  if (all || all_users) return usage_error("--all goes with -c");
  if (targets != 1) return usage_error("one target, a process id or a socket's path");
  return session(argv[first_target], nonstop);
}
