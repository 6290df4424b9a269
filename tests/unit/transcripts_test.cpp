// SPDX-License-Identifier: MIT
// transcripts_test.cpp -- every file of tests/transcripts, one test each:
// the host runs in a folder of its own with the file's environment, files
// and input, and its whole standard output, standard error, exit value and
// folder must be the file's, byte for byte (transcript.h has the format).
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"
#include "text.h"
#include "transcript.h"

using namespace transcripts;

namespace {

// The files, named from tests/transcripts (CMake lists them).
std::vector<std::string> transcript_files() {
  std::vector<std::string> names;
  std::string list = TRANSCRIPT_FILES;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) names.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// The tests' programs by name, from the list that CMake writes.
std::string host_path(const std::string &name) {
  std::string list = read_file(TEST_HOSTS_LIST);
  std::size_t at = list.find("\n" + name + "=");
  if (list.compare(0, name.size() + 1, name + "=") == 0) at = 0;
  else if (at != std::string::npos) at++;
  else return "";
  at += name.size() + 1;
  return list.substr(at, list.find('\n', at) - at);
}

struct run_output {
  std::string out, err;
  int status = -1;
};

// Runs the case's host in dir.  Lines that use a value of the run wait for
// the prompt and are written with that value; the others are written at
// once (or, with stdin file, are the file that standard input reads).
run_output run(const transcript_case &c, const std::string &program, const std::string &dir,
               const std::string &stdin_path, bindings &values) {
  // The test's environment but for the console variables, which only the
  // file gives; plain lines at a terminal; then the file's variables.  Made
  // before the fork, so that the child only calls exec.
  std::vector<std::string> env{"TERM=dumb"};
  for (const text_template &e : c.env) env.push_back(resolve(e, "", values));
  auto named = [&](const char *entry) {
    for (const std::string &e : env)
      if (std::strncmp(entry, e.c_str(), e.find('=') + 1) == 0) return true;
    return std::strncmp(entry, "DBG_CONSOLE=", 12) == 0 ||
           std::strncmp(entry, "DBG_COMMANDS=", 13) == 0;
  };
  std::vector<char *> envp;
  for (char **e = environ; *e; e++)
    if (!named(*e)) envp.push_back(*e);
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
  bool interactive = false;
  for (const text_template &line : c.input)
    for (const piece &p : line)
      if (!p.capture.empty() && p.capture != "dir") interactive = true;
  std::string all_input;
  for (const text_template &line : c.input) all_input += resolve(line, "", values);

  int in[2] = {-1, -1}, out[2], err[2];
  if (!c.stdin_file && pipe(in) != 0) return {};
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  signal(SIGPIPE, SIG_IGN);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return {};
  }
  if (pid == 0) {
    int from = c.stdin_file ? open(stdin_path.c_str(), O_RDONLY) : in[0];
    dup2(from, 0);
    if (from > 2 && from != in[0]) close(from);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd > 2) close(fd);
    if (chdir(dir.c_str()) != 0) _exit(126);
    signal(SIGINT, SIG_DFL);  // as a program started at a terminal has it
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  int to_child = -1;
  if (!c.stdin_file) {
    close(in[0]);
    to_child = in[1];
    fcntl(to_child, F_SETFL, O_NONBLOCK);
  }
  run_output r;
  std::string pending = interactive ? "" : all_input;
  std::size_t next_line = interactive ? 0 : c.input.size();
  std::size_t seen = 0;  // how much of the output the last line typed had seen
  int from_out = out[0], from_err = err[0];
  time_t deadline = time(nullptr) + 60;
  while (from_out >= 0 || from_err >= 0) {
    if (to_child >= 0 && pending.empty() && next_line < c.input.size() && r.out.size() > seen &&
        r.out.size() >= prompt.size() &&
        r.out.compare(r.out.size() - prompt.size(), prompt.size(), prompt) == 0) {
      resolve(c.output, r.out, values);
      pending = resolve(c.input[next_line++], "", values);
      seen = r.out.size();
    }
    if (to_child >= 0 && pending.empty() && next_line == c.input.size()) {
      close(to_child);
      to_child = -1;
    }
    pollfd fds[3] = {{from_out, POLLIN, 0}, {from_err, POLLIN, 0},
                     {pending.empty() ? -1 : to_child, POLLOUT, 0}};
    if (poll(fds, 3, 1000) < 0 && errno != EINTR) break;
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << program << " ran longer than 60 s";
      break;
    }
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      ssize_t n = write(to_child, pending.data(), pending.size());
      if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        pending.clear();
        next_line = c.input.size();
      }
    }
    for (int i = 0; i < 2; i++) {
      int &fd = i == 0 ? from_out : from_err;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    }
  }
  for (int fd : {to_child, from_out, from_err})
    if (fd >= 0) close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

class Transcript : public testing::TestWithParam<std::string> {};

TEST_P(Transcript, AnswersExactly) {
  const std::string path = std::string(TRANSCRIPTS_DIR) + "/" + GetParam();
  SCOPED_TRACE(path);
  transcript_case c = parse(read_file(path));
  ASSERT_EQ(c.problem, "");
  std::string program = host_path(c.host);
  ASSERT_NE(program, "") << "no host " << c.host;

  scratch_dir dir, own;
  bindings values{{"dir", dir.path()}};
  for (const std::string &f : c.folders) std::filesystem::create_directory(dir.file(f));
  for (const named_text &f : c.files) write_file(dir.file(f.name), resolve(f.text, "", values));
  std::string stdin_path = own.file("stdin");
  if (c.stdin_file) {
    std::string input;
    for (const text_template &line : c.input) input += resolve(line, "", values);
    write_file(stdin_path, input);
  }
  run_output r = run(c, program, dir.path(), stdin_path, values);

  EXPECT_EQ(notation(resolve(c.output, r.out, values)), notation(r.out)) << "standard output";
  EXPECT_EQ(notation(resolve(c.errors, r.err, values)), notation(r.err)) << "standard error";
  EXPECT_EQ(r.status, c.status);
  // The folder: the files after the run, and those before that stay.
  std::map<std::string, std::string> want, got;
  // A folder is listed as its name and a slash, with the names in it.
  for (const std::string &f : c.folders) want[f + "/"] = "";
  for (const named_text &f : c.files) want[f.name] = resolve(f.text, "", values);
  for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (e.is_directory()) {
      for (const auto &inside : std::filesystem::directory_iterator(e.path()))
        got[name + "/"] += inside.path().filename().string() + "\n";
      got[name + "/"] += "";
    } else {
      got[name] = read_file(e.path().string());
    }
  }
  for (const named_text &f : c.after)
    want[f.name] = resolve(f.text, got.count(f.name) ? got[f.name] : "", values);
  for (auto &[name, text] : want) text = notation(text);
  for (auto &[name, text] : got) text = notation(text);
  EXPECT_EQ(want, got) << "the files in the host's folder";
}

// A test's name: the file's, its folder's name before it, without ".t",
// and every other character made _.
std::string test_name(const testing::TestParamInfo<std::string> &info) {
  std::string name = info.param.substr(0, info.param.rfind(".t"));
  for (char &ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, Transcript, testing::ValuesIn(transcript_files()), test_name);

// ===== The format itself =====

// The output that a file's section stands for, values of the run resolved
// against `got`.
std::string output_of(const std::string &section, const std::string &got, bindings &values) {
  transcript_case c = parse("host testdrv\n=== output\n" + section);
  EXPECT_EQ(c.problem, "") << section;
  return resolve(c.output, got, values);
}

// Every text written in the notation reads back as itself, whatever its
// bytes: so a file can hold any answer exactly, and two answers that differ
// never show the same.
TEST(TranscriptFormat, NotationReadsBackAsTheSameBytes) {
  const std::string texts[] = {"",
                                "\n",
                                "a",
                                "a ",
                                "\nDBG>> ",
                                "  \n \n",
                                "\\",
                                "a\\",
                                "a\\\n",
                                "\\s",
                                "{{addr}}",
                                "{{5*x}} {",
                                "=== end\n",
                                "x\n=== output",
                                "\n\n\n",
                                "\t\r\x01\x7f\xff",
                                std::string("a\0b\0", 4),
                                "no newline at the end"};
  for (const std::string &t : texts) {
    bindings none;
    EXPECT_EQ(output_of(notation(t), t, none), t) << notation(t);
  }
  EXPECT_NE(notation("a "), notation("a"));
  EXPECT_NE(notation("a\n"), notation("a"));
}

// A value of the run is taken at its first use and must be the same at every
// later one; an address is the upper-case hex digits of a pointer.
TEST(TranscriptFormat, ValuesOfTheRunMustAgree) {
  const std::string a(2 * sizeof(void *), 'A'), b(2 * sizeof(void *), 'B');
  const std::string section = "&u = {{addr}}\nWATCH {{addr}} {{tid}}\n";
  struct {
    std::string got;
    bool same;
  } cases[] = {
      {"&u = " + a + "\nWATCH " + a + " 42\n", true},
      {"&u = " + a + "\nWATCH " + b + " 42\n", false},  // a later use differs
      {"&u = " + std::string(2 * sizeof(void *), 'a') + "\nWATCH x 42\n", false},  // lower case
      {"&u = " + a.substr(1) + "\nWATCH " + a.substr(1) + " 42\n", false},  // too short
      {"&u = " + a + "\nWATCH " + a + " x\n", false},  // no number
  };
  for (const auto &c : cases) {
    bindings values;
    EXPECT_EQ(output_of(section, c.got, values) == c.got, c.same) << c.got;
  }
  bindings values{{"dir", "/tmp/x"}};
  EXPECT_EQ(output_of("in {{dir}}\n", "in /tmp/x\n", values), "in /tmp/x\n");
  EXPECT_EQ(output_of("{{3*ab}}\\\n", "", values), "ababab");
}

// What a file cannot say is reported with its line, not run.
TEST(TranscriptFormat, ProblemsAreReported) {
  const char *const files[] = {
      "=== output\nx\n",                          // no host
      "host testdrv\nhost? x\n",                   // no such header line
      "host testdrv\n=== outputs\n",               // no such section
      "host testdrv\n=== output\n\\q\n",           // no such escape
      "host testdrv\n=== output\n{{when}}\n",      // no such value
      "host testdrv\n=== output\n{{addr\n",        // not closed
      "host testdrv\n=== output\n\n=== end\nx\n",  // text after the end
  };
  for (const char *f : files) EXPECT_NE(parse(f).problem, "") << f;
}

}  // namespace
