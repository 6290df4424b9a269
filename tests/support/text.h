// SPDX-License-Identifier: MIT
// text.h -- the texts that the transcript tests are made of: the prompt, and
// counting a text's occurrences in an output.
#ifndef TESTS_TEXT_H
#define TESTS_TEXT_H

#include <cstddef>
#include <string>

// The monitor's prompt, as every prompt writes it.
inline const std::string P = "\nDBG>> ";
inline const std::string &prompt = P;

// How many times `what` occurs in text, overlapping occurrences too.
inline std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

#endif  // TESTS_TEXT_H
