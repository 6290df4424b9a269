# SPDX-License-Identifier: MIT
# Input at its limits: a reply of 5,000 characters to TRCMD counts by its first character only.
host testdrv
=== file t.dat
old
=== input
TRCMD F t.dat
x{{4999*o}}
STAT
TRCMD A t.dat
o{{4999*a}}
STAT
GO
=== output

DBG>>\s
t.dat exists! Overwrite ? Append ? None of these ? (o/a/*)\s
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
t.dat exists! Overwrite ? Append ? None of these ? (o/a/*)\s
DBG>>\s
STOPPED AT: init  skip count =0
STOPS AT:
TRACES AT:
 1 *
NOW WATCHING: 1=0000000000000000 2=0000000000000000 3=0000000000000000
MODES: watch = O, stack check = O, trace = A
TRACE CONTROLS: gran = 1, skip = 0, level = 0
DBG>> Distance from s to t: 18
=== after t.dat
