// SPDX-License-Identifier: MIT
// sites_inline_a.cpp -- the first of two translation units that share the
// sites of sites_inline.h.
#include "sites_inline.h"

int main() {
  dbg_init();
  shared_site(1);
  template_site(1);
  other_unit();
  dbg("end", 0, nullptr);
  return 0;
}
