// SPDX-License-Identifier: MIT
// sites_inline.h -- checkpoints in an inline function and a template that
// two translation units both use: one site each, listed once.
#ifndef TESTS_SITES_INLINE_H
#define TESTS_SITES_INLINE_H

#include <monitor/dbg.h>

inline void shared_site(int i) { dbg("shared", 1, "%d\n", i); }

template <typename T> void template_site(T v) { dbg("template", 2, "%d\n", static_cast<int>(v)); }

void other_unit();

#endif  // TESTS_SITES_INLINE_H
