// SPDX-License-Identifier: MIT
// fuzz_common.h -- what the fuzz targets share: a scratch folder that every
// file the monitor creates goes into, and input bytes as standard input.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>

// Called from LLVMFuzzerInitialize (and by the replay main).  Makes a fresh
// scratch folder and changes into it, sends standard output to /dev/null
// (unless FUZZ_STDOUT is set in the environment), and first makes the paths
// in argv absolute, since libFuzzer reads its corpus folders and writes its
// artifacts after the change of folder.  The folder is removed at exit.
void fuzz_setup(int *argc, char ***argv);

// Removes every file in the scratch folder, so that each input starts from
// an empty folder and a crash replays from its input alone.
void fuzz_clear_scratch();

// Makes data, and nothing else, the whole of standard input from now on.
void fuzz_set_stdin(const std::uint8_t *data, std::size_t size);

// Writes data as the file name in the scratch folder.
void fuzz_write_file(const char *name, const std::uint8_t *data, std::size_t size);

// Stops the run as a crash (libFuzzer records the input) with a message.
[[noreturn]] void fuzz_fail(const char *what);

#endif  // FUZZ_COMMON_H
