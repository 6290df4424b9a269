// SPDX-License-Identifier: MIT
// sites_inline_b.cpp -- the second of two translation units that share the
// sites of sites_inline.h.
#include "sites_inline.h"

void other_unit() {
  shared_site(2);
  template_site(2L);
  template_site(2);
  dbg("other", 1, nullptr);
}
