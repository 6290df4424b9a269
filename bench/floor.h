// SPDX-License-Identifier: MIT
// floor.h -- the benchmark's floor: a call that does nothing, with dbg's
// signature.
#ifndef BENCH_FLOOR_H
#define BENCH_FLOOR_H

extern "C" void floor_dbg(const char *stop, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#endif  // BENCH_FLOOR_H
