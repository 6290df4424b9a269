# SPDX-License-Identifier: MIT
# Input at its limits: a reply of 5,000 characters to SAVE counts by its first character only.
host testdrv
=== file s.dat
old
=== input
SAVE s.dat
n{{4999*y}}
STAT
SAVE s.dat
y{{4999*n}}
GO
=== output

DBG>>\s
s.dat exists! Overwrite ? (y/n)\s
Operation denied!
DBG>>\s
STOPPED AT: init  skip count =0
STOPS AT:
TRACES AT:
 1 *
NOW WATCHING: 1=0000000000000000 2=0000000000000000 3=0000000000000000
MODES: watch = O, stack check = O, trace = C
TRACE CONTROLS: gran = 1, skip = 0, level = 0
DBG>>\s
s.dat exists! Overwrite ? (y/n)\s
DBG>> Distance from s to t: 18
=== after s.dat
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
