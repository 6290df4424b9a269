# SPDX-License-Identifier: MIT
# The default watch mode O: a watched u changes without any report.  The
# driver stops at 1_init3, whose record gives the address of its u; the
# lines after it watch that address.
host testdrv
=== input
LEVEL 1
STOP 1 1_init3
GO
WATCH 3 {{addr}}
LEVEL 0
STOP 1
=== output

DBG>>\s
DBG>>\s
STOPS AT:
 1 1_init3
DBG>>\s
1_init3 &u = {{addr}}

STOPPED AT 1_init3
DBG>>\s
NOW WATCHING: 1=0000000000000000 2=0000000000000000 3={{addr}}
DBG>>\s
DBG>>\s
STOPS AT:
DBG>> Distance from s to t: 18
