# SPDX-License-Identifier: MIT
# Only a reply that begins with a lower-case y replaces the file: a word beginning with y.
host testdrv
=== file s.dat
old
=== input
LEVEL -2
SAVE s.dat
yes
GO
=== output

DBG>>\s
DBG>>\s
s.dat exists! Overwrite ? (y/n)\s
DBG>> Distance from s to t: 18
=== after s.dat
0
0
-2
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
