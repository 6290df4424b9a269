# SPDX-License-Identifier: MIT
# TRCMD opens, asks and falls back: no such letter.
# The run traces exactly one checkpoint (1_init3, which prints an address),
# after STAT has shown the trace mode.
host testdrv
=== input
LEVEL 1
TRACE 1 1_init3
TRCMD x t.dat
STAT
GO
=== output

DBG>>\s
DBG>>\s
TRACES AT:
 1 1_init3
DBG>>\s
SYNTAX ERROR
DBG>>\s
STOPPED AT: init  skip count =0
STOPS AT:
TRACES AT:
 1 1_init3
NOW WATCHING: 1=0000000000000000 2=0000000000000000 3=0000000000000000
MODES: watch = O, stack check = O, trace = C
TRACE CONTROLS: gran = 1, skip = 0, level = 1
DBG>>\s
1_init3 &u = {{addr}}
Distance from s to t: 18
