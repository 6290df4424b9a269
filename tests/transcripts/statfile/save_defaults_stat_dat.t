# SPDX-License-Identifier: MIT
# SAVE as the first command writes the defaults of dbg_init, under the name
# as typed or STAT.DAT; LOAD of that file then undoes a change (SAVE).
host testdrv
=== input
SAVE
LEVEL 9
LOAD
STAT
GO
=== output

DBG>>\s
DBG>>\s
DBG>>\s
DBG>>\s
STOPPED AT: init  skip count =0
STOPS AT:
TRACES AT:
 1 *
NOW WATCHING: 1=0000000000000000 2=0000000000000000 3=0000000000000000
MODES: watch = O, stack check = O, trace = C
TRACE CONTROLS: gran = 1, skip = 0, level = 0
DBG>> Distance from s to t: 18
=== after STAT.DAT
0
0
0
1
0
0
0
0000000000000000
0000000000000000
0000000000000000
0
0
0










*









=== end
