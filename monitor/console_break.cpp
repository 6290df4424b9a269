// SPDX-License-Identifier: MIT
// console_break.cpp -- the break-in by signal: Ctrl-C and Ctrl-\ at a
// terminal, and the signal that DBG_BREAK names, each where the host has no
// handler of its own for it; and the look, when a prompt closes, at whether
// the host has put a handler of its own in the place of one of them since.
#include "console_break.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "monitor.h"

namespace monitor {

// A signal that may break in: one whose default action ends the process,
// as the second one before any checkpoint has stopped does.
struct break_signal {
  int sig;           // the signal
  const char *name;  // its name, as DBG_BREAK gives it
};

static const break_signal break_names[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"}, {SIGTERM, "SIGTERM"}, {SIGPWR, "SIGPWR"},
};

// The break-in signals installed: a slot each for SIGINT, SIGQUIT and the one
// of DBG_BREAK.
struct installed_break {
  int sig;        // 0: the slot is free
  char name[16];  // its name in messages
  bool told;      // its replacement has been reported
};

static installed_break installed[3];

// The signal while the host runs: the next checkpoint stops.  A second one
// before any checkpoint has stopped takes the signal's default action, as it
// would without the monitor.  At an open prompt it does nothing (a terminal
// drops the line).
static void on_break(int sig) {
  int saved = errno;
  if (publish_break(false) == break_pending) {
    console_process_ends();  // its default action ends the process
    signal(sig, SIG_DFL);
    raise(sig);  // delivered when the handler returns
  }
  errno = saved;
}

static bool ours(const struct sigaction &sa) {
  return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == on_break;
}

// Installs the break-in by sig unless the host handles or ignores it itself;
// false when it does.
static bool install(int sig, const char *name) {
  for (installed_break &b : installed)
    if (b.sig == sig) return true;
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0) return false;
  if (!ours(old) && ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)) return false;
  struct sigaction sa = {};
  sa.sa_handler = on_break;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the host's own system calls go on
  if (sigaction(sig, &sa, nullptr) != 0) return false;
  for (installed_break &b : installed)
    if (b.sig == 0) {
      b.sig = sig;
      std::snprintf(b.name, sizeof b.name, "%s", name);
      b.told = false;
      break;
    }
  return true;
}

// The signal that DBG_BREAK names ("SIGUSR2", or "USR2"), 0 for none; a
// name that cannot break in is said so on standard error.
static const break_signal *named_break() {
  const char *value = std::getenv("DBG_BREAK");
  if (!value || !*value) return nullptr;
  for (const break_signal &b : break_names)
    if (std::strcmp(value, b.name) == 0 || std::strcmp(value, b.name + 3) == 0) return &b;
  std::fprintf(stderr, "monitor: no break-in by %s\n", value);
  return nullptr;
}

void install_break_signals(bool at_terminal) {
  if (at_terminal) {
    install(SIGINT, "SIGINT");
    install(SIGQUIT, "SIGQUIT");
  }
  const break_signal *named = named_break();
  if (named && !install(named->sig, named->name))
    std::fprintf(stderr, "monitor: %s is the program's own; no break-in by it\n", named->name);
}

void check_break_signals() {
  for (installed_break &b : installed) {
    if (b.sig == 0 || b.told) continue;
    struct sigaction now;
    if (sigaction(b.sig, nullptr, &now) != 0 || ours(now)) continue;
    b.told = true;
    std::fprintf(dbg_stream,
                 "\nmonitor: the program replaced the %s handler; break in with Ctrl-\\ or "
                 "monitor-console",
                 b.name);
  }
}

}  // namespace monitor
