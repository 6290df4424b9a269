// SPDX-License-Identifier: MIT
// floor.cpp -- an empty checkpoint, in a file of its own so that the compiler
// cannot see through the call: what any checkpoint costs at the least.
#include "floor.h"

extern "C" __attribute__((noinline)) void floor_dbg(const char *, int, const char *, ...) {}
