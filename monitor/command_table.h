// SPDX-License-Identifier: MIT
// command_table.h -- the monitor's command language: a row per command, in
// the order of the command summary.  The rows are the command words' (the
// console layer, with cmdwords.cpp, which reads them for the keyword match
// and what Tab completes, in the monitor and in monitor-console alike); the
// command loop (commands.cpp), a layer above, builds its table from the same
// rows, with an action function per command.
//
// ROW(name, letters, args, action, completes, complete_from, summary1, summary2)
//   name           the keyword as the summary spells it
//   letters        characters of the line compared with name and its NUL:
//                  four for most, three ("GO" and its NUL) for a whole-line
//                  keyword, one for ?; 0: name is the whole first word, and
//                  words may follow (BT n)
//   args           words: words or none; number: the second word begins with
//                  a number that must fit in 16 bits
//   action         the command's function is <action>_command
//   completes      what Tab completes in the argument words: nothing, label, file
//   complete_from  ... in the words after this many words
//   summary1/2     its lines of the command summary (nullptr: none)
#ifndef MONITOR_COMMAND_TABLE_H
#define MONITOR_COMMAND_TABLE_H

// clang-format off
#define MONITOR_COMMANDS(ROW) \
  ROW("?", 1, words, help, nothing, 0, nullptr, nullptr) \
  ROW("STAT", 4, words, stat, nothing, 0, \
      "\n STAT             -- report debugging system status.", nullptr) \
  ROW("STOP", 4, number, stop, label, 2, \
      "\n STOP  n pattern  -- define stop pattern no. n.", nullptr) \
  ROW("TRACE", 4, number, trace, label, 2, \
      "\n TRACE n pattern  -- define trace pattern no. n.", nullptr) \
  ROW("SSKIP", 4, number, sskip, nothing, 0, \
      "\n SSKIP n          -- skip n stop points.", nullptr) \
  ROW("TSKIP", 4, number, tskip, nothing, 0, \
      "\n TSKIP n          -- skip n trace points.", nullptr) \
  ROW("WATCH", 4, number, watch, nothing, 0, \
      "\n WATCH n addr     -- declare watch address no. n.", nullptr) \
  ROW("WATMD", 4, words, watmd, nothing, 0, \
      "\n WATMD c          -- watch checking is OFF (c=O), Stop point only", \
      "\n                     (c=S), Trace point only (c=T), or Always (c=A).") \
  ROW("TRCMD", 4, words, trcmd, file, 2, \
      "\n TRCMD c filename -- trace output on console (c=C), on file named <filename> ", \
      "\n                     (c=F) or both (c=A) (default name is TRACE.DAT).") \
  ROW("LEVEL", 4, number, level, nothing, 0, \
      "\n LEVEL n          -- enable all traces with level n, n-1, ... 0.", nullptr) \
  ROW("GRAN", 4, number, gran, nothing, 0, \
      "\n GRAN  n          -- enable every nth trace point only.", nullptr) \
  ROW("STACK", 4, words, stack, nothing, 0, \
      "\n STACK            -- produce stack trace.", nullptr) \
  ROW("STKMD", 4, words, stkmd, nothing, 0, \
      "\n STKMD c          -- stack checking is OFF (c=O), Stop point only", \
      "\n                     (c=S), Trace point only (c=T), or Always (c=A).") \
  ROW("LOCAL", 4, words, local, nothing, 0, \
      "\n LOCAL n          -- print locals in n most recent stack frames.", nullptr) \
  ROW("DUMP", 4, number, dump, nothing, 0, \
      "\n DUMP  len start  -- print hex dump for memory block.", nullptr) \
  ROW("CRCK", 4, number, crck, nothing, 0, \
      "\n CRCK  len start  -- compute CRC on memory block.", nullptr) \
  ROW("SNAP", 4, number, snap, nothing, 0, \
      "\n SNAP  n          -- invoke nth user supplied snapshot.", nullptr) \
  ROW("QUIT", 4, words, quit, nothing, 0, \
      "\n QUIT             -- quits debugger and finishes program.", nullptr) \
  ROW("GO", 3, words, go, nothing, 0, \
      "\n GO               -- resume execution and go to next stop point.", nullptr) \
  ROW("SAVE", 4, words, save, file, 1, \
      "\n SAVE  filename   -- save system status in <filename> (default is STAT.DAT).", nullptr) \
  ROW("LOAD", 4, words, load, file, 1, \
      "\n LOAD  filename   -- load system status from <filename> (default is STAT.DAT).", nullptr) \
  ROW("THREADS", 4, words, threads, nothing, 0, \
      "\n THREADS          -- list the threads waiting at checkpoints.", nullptr) \
  ROW("SITES", 4, words, sites, label, 1, \
      "\n SITES pattern    -- list the checkpoints (all, or those matching pattern).", nullptr) \
  ROW("BT", 0, words, bt, nothing, 0, \
      "\n BT               -- symbolic backtrace of the stopped thread.", nullptr) \
  ROW("RING", 4, number, ring, nothing, 0, \
      "\n RING  n          -- keep the last n trace records (no n: list them).", nullptr) \
  ROW("STAMP", 4, words, stamp, nothing, 0, \
      "\n STAMP c          -- stamp records with time (c=T), thread (c=I), both (c=B) or nothing (c=O).", \
      nullptr)

// Lines of the summary for what a command above gained after its own lines
// were written: after the rows, in the order they were added.
#define MONITOR_MORE_HELP(LINE) \
  LINE("\n TRCMD J          -- trace output to the systemd journal.") \
  LINE("\n WATMD H          -- watch with the processor: stop at the instruction that writes.") \
  LINE("\n TRCMD B filename -- trace output on file only, kept open and buffered.") \
  LINE("\n TRCMD L filename -- trace output as JSON lines, kept open and buffered.") \
  LINE("\n TRCMD P filename -- trace output as a timeline (trace events), kept open and buffered.")
// clang-format on

#endif  // MONITOR_COMMAND_TABLE_H
