// SPDX-License-Identifier: MIT
// fork.cpp -- the fork handlers: the monitor's lock held across fork(), and
// in the child one reset for each subsystem, so that a child of a threaded
// host never waits for a lock, a prompt or an operator of its parent's.
#include "fork.h"

#include "backtrace.h"
#include "console.h"
#include "fault.h"
#include "hwwatch.h"
#include "journal.h"
#include "jsonrec.h"
#include "settings.h"
#include "sites.h"
#include "threads.h"
#include "ring.h"
#include "threadstacks.h"
#include "tracefile.h"

#include <pthread.h>

namespace monitor {

static bool forked;

bool fork_child() { return forked; }

static void before_fork() {
  threads_before_fork();
  // No record is being written without the lock across the fork: the
  // child would find the console's stream locked by a thread it has not.
  if (!in_monitor() && !ring_writing()) ring_quiesce();
  tracefile_before_fork();
}

static void in_parent() {
  tracefile_after_fork_parent();
  threads_after_fork_parent();
}

// The child: each subsystem resets its own part (fork.h; what each resets:
// docs/internals.md).
static void in_child() {
  forked = true;
  threads_after_fork();
  settings_after_fork();
  sites_after_fork();
  console_after_fork();
  hw_after_fork();
  jsonrec_after_fork();
  tracefile_after_fork();
  ring_after_fork();
  bt_after_fork();
  thread_stacks_after_fork();
  journal_after_fork();
  fault_after_fork();
}

static void install() { pthread_atfork(before_fork, in_parent, in_child); }

void fork_init() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, install);
}

}  // namespace monitor
