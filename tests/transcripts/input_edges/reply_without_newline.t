# SPDX-License-Identifier: MIT
# Input at its limits: a reply without its newline at the end of input is a reply.
host testdrv
=== file s.dat
old
=== input
SAVE s.dat
y\
=== output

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
