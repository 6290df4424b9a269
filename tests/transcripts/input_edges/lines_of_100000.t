# SPDX-License-Identifier: MIT
# Input at its limits: lines of 100,000 characters are each one line, answered once.
host testdrv
=== input
{{100000*x}}
GO{{99998*\s}}
LEVEL 4{{99993*\s}}
STOP 1 {{99993**}}
STAT
GO
=== output

DBG>>\s
SYNTAX ERROR
DBG>>\s
SYNTAX ERROR
DBG>>\s
SYNTAX ERROR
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
