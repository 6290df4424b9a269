# SPDX-License-Identifier: MIT
# Input at its limits: numbers outside 16 bits change nothing and are not remembered as blocks.
host testdrv
=== input
STOP 1 1_init2
GO
DUMP 65552 0
DUMP 0 0
CRCK 65552 0
CRCK 0 0
DUMP -32769 0
SSKIP 65536
TSKIP -65535
STOP 65537 x
LEVEL 99999
GRAN 65536
STAT
SAVE 99999
QUIT
=== output

DBG>>\s
STOPS AT:
 1 1_init2
DBG>>\s
STOPPED AT 1_init2
DBG>>\s
SYNTAX ERROR
DBG>> \s
DBG>>\s
SYNTAX ERROR
DBG>>\s
DBG>>\s
SYNTAX ERROR
DBG>>\s
SYNTAX ERROR
DBG>>\s
SYNTAX ERROR
DBG>>\s
SYNTAX ERROR
DBG>>\s
SYNTAX ERROR
DBG>>\s
SYNTAX ERROR
DBG>>\s
STOPPED AT: 1_init2  skip count =0
STOPS AT:
 1 1_init2
TRACES AT:
 1 *
NOW WATCHING: 1=0000000000000000 2=0000000000000000 3=0000000000000000
MODES: watch = O, stack check = O, trace = C
TRACE CONTROLS: gran = 1, skip = 0, level = 0
DBG>>\s
DBG>> Distance from s to t: 18
=== after 99999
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
1_init2









*









=== end
