// SPDX-License-Identifier: MIT
// json_check.h -- the structured trace files (JSON lines, trace events) read
// by a real parser: Python's json module, run on the files, checks every
// field the monitor promises and prints each record in a normal form (the
// fields that differ between runs left out) for the test to compare.
#ifndef TESTS_JSON_CHECK_H
#define TESTS_JSON_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace json_check {

// The checker.  "lines FILE...": every line of each file one JSON object of
// the fields of a record; printed as JSON without time, mono_ns, pid and tid
// (which are checked: an ISO 8601 local time with its offset near now,
// integers, mono_ns never going back in one thread).  "events FILE...":
// each file "[\n" and events, never closed, read with "]" added; events
// printed as "M <what> <name>", "i <name, args as JSON>" or "X <name>" (a
// thread's name event before its first event in each file, a file's first
// event the process's name).  PID in the environment: the process's id to
// expect (a file's first process name is that process's).  "parse FILE...":
// every line is a JSON value.  Lines "BAD: ..."
// and an exit value of 1 for anything wrong.
inline const char *script = R"PY(
import datetime, json, os, re, sys, time
bad = []
def fail(msg):
    bad.append(msg)
pid = int(os.environ.get('PID', '0'))
mode, files = sys.argv[1], sys.argv[2:]
out = []
iso = re.compile(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d$')
for name in files:
    raw = open(name, 'rb').read()
    try:
        text = raw.decode('utf-8')
    except UnicodeDecodeError as e:
        fail('%s: not UTF-8: %s' % (name, e)); continue
    if mode == 'parse':
        for line in text.split('\n')[:-1]:
            try:
                json.loads(line)
            except ValueError as e:
                fail('%s: %s: %r' % (name, e, line))
        continue
    if mode == 'lines':
        last = {}
        if text and not text.endswith('\n'):
            fail('%s: ends inside a line' % name)
        for line in text.split('\n')[:-1]:
            try:
                o = json.loads(line)
            except ValueError as e:
                fail('%s: %s: %r' % (name, e, line)); continue
            want = ['time', 'mono_ns', 'pid', 'tid', 'thread', 'label', 'level']
            opt = ['file', 'line', 'func', 'message', 'args']
            keys = list(o.keys())
            if keys[:len(want)] != want or any(k not in opt for k in keys[len(want):]):
                fail('fields %r' % keys)
            if not iso.match(o.get('time', '')):
                fail('time %r' % o.get('time'))
            else:
                t = datetime.datetime.fromisoformat(o['time'])
                if abs(t.timestamp() - time.time()) > 600:
                    fail('time %r is not now' % o['time'])
            for k in ('mono_ns', 'pid', 'tid', 'level'):
                if type(o.get(k)) is not int:
                    fail('%s %r' % (k, o.get(k)))
            if pid and o.get('pid') != pid:
                fail('pid %r' % o.get('pid'))
            tid = o.get('tid')
            if o.get('mono_ns', 0) < last.get(tid, 0):
                fail('mono_ns goes back in thread %r' % tid)
            last[tid] = o.get('mono_ns', 0)
            for k in ('time', 'mono_ns', 'pid', 'tid'):
                o.pop(k, None)
            out.append(json.dumps(o, separators=(',', ':')))
    else:
        if not text.startswith('[\n'):
            fail('%s does not begin with "[\\n": %r' % (name, text[:20]))
        if text.rstrip().endswith(']'):
            fail('%s is closed' % name)
        try:
            events = json.loads(text + ']')
        except ValueError as e:
            fail('%s: %s' % (name, e)); continue
        named = set()
        for n, e in enumerate(events):
            ph = e.get('ph')
            if type(e.get('pid')) is not int or type(e.get('tid')) is not int:
                fail('pid, tid %r' % e)
            if n == 0 and (ph != 'M' or e.get('name') != 'process_name' or (pid and e['pid'] != pid)):
                fail('%s: the first event is %r' % (name, e))
            if ph == 'M':
                if e.get('name') not in ('process_name', 'thread_name') or type(e['args'].get('name')) is not str:
                    fail('metadata %r' % e)
                if e.get('name') == 'thread_name':
                    named.add((e['pid'], e['tid']))
                out.append('M %s %s' % (e['name'], e['args']['name']))
                continue
            if (e['pid'], e['tid']) not in named:
                fail('%s: an event before its thread is named: %r' % (name, e))
            if not isinstance(e.get('ts'), (int, float)):
                fail('ts %r' % e)
            if ph == 'i':
                a = e.get('args', {})
                if e.get('s') != 't' or type(e.get('name')) is not str or type(a.get('level')) is not int \
                        or type(a.get('message')) is not str:
                    fail('instant %r' % e)
                if ('file' in a) != ('line' in a):
                    fail('file without line %r' % e)
                out.append('i ' + json.dumps({'name': e['name'], 'args': a}, separators=(',', ':')))
            elif ph == 'X':
                if not isinstance(e.get('dur'), (int, float)) or e['dur'] < 0 or \
                        not e.get('name', '').startswith('STOPPED AT '):
                    fail('complete %r' % e)
                out.append('X ' + e['name'])
            else:
                fail('phase %r' % e)
for line in out:
    print(line)
for b in bad[:20]:
    print('BAD: ' + b)
sys.exit(1 if bad else 0)
)PY";

// Whether python3 is there to run the checker.
inline bool have_python() { return std::system("python3 -c 'import json' >/dev/null 2>&1") == 0; }

struct result {
  std::vector<std::string> lines;  // what the checker printed, the BAD lines included
  int status = -1;
};

// Runs the checker ("lines" or "events") on the files, expecting records of
// process `pid` (0: any).
inline result check(const std::string &mode, const std::vector<std::string> &files, int pid = 0) {
  scratch_dir dir;
  write_file(dir.file("check.py"), script);
  std::string cmd = "PID=" + std::to_string(pid) + " python3 " + dir.file("check.py") + " " + mode;
  for (const std::string &f : files) cmd += " '" + f + "'";
  cmd += " > " + dir.file("out") + " 2>&1";
  result r;
  r.status = std::system(cmd.c_str());
  std::string text = read_file(dir.file("out"));
  for (std::size_t a = 0, b; a < text.size(); a = b + 1) {
    b = text.find('\n', a);
    if (b == std::string::npos) b = text.size();
    r.lines.push_back(text.substr(a, b - a));
  }
  return r;
}

// The BAD lines, for a failure message.
inline std::string bad_lines(const result &r) {
  std::string s;
  for (const std::string &l : r.lines)
    if (l.rfind("BAD: ", 0) == 0) s += l + "\n";
  return s;
}

}  // namespace json_check

#endif  // TESTS_JSON_CHECK_H
