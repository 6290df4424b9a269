# SPDX-License-Identifier: MIT
# Input at its limits: a line with a NUL byte is still a line of its full length.
host testdrv
=== input
LEVEL 3\0{{120*z}}
STAT
GO
=== output

DBG>>\s
SYNTAX ERROR
DBG>>\s
STOPPED AT: init  skip count =0
STOPS AT:
TRACES AT:
 1 *
NOW WATCHING: 1=0000000000000000 2=0000000000000000 3=0000000000000000
MODES: watch = O, stack check = O, trace = C
TRACE CONTROLS: gran = 1, skip = 0, level = 0
DBG>> Distance from s to t: 18
