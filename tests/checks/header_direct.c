/* SPDX-License-Identifier: MIT */
/* header_direct.c -- includes the machinery of the dbg macro on its own,
 * which its header refuses (tests/CMakeLists.txt expects the error). */
#include <monitor/dbg_sites.h>

int main(void) { return 0; }
