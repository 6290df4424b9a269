# SPDX-License-Identifier: MIT
# After a whole run of the driver the trace file holds exactly the records
# that the console got, addresses included: A, every 3rd, after the old text.
host testdrv
=== file t.dat
old
=== input
TRCMD A t.dat
a
LEVEL 2
GRAN 3
GO
=== output

DBG>>\s
t.dat exists! Overwrite ? Append ? None of these ? (o/a/*)\s
DBG>>\s
DBG>>\s
DBG>>\s
1_init1 w[0][2] = 1000  \s
1_init1 w[0][5] = 1000  \s
1_init1 w[1][1] = 1000  \s
1_init1 w[1][4] = 1000  \s
1_init1 w[2][0] = 1000  \s
1_init1 w[2][3] = 6  \s
1_init2\s

1_init1 w[3][2] = 1000  \s
1_init1 w[3][5] = 7  \s
1_init1 w[4][1] = 4  \s
1_init1 w[4][4] = 1000  \s
1_init1 w[5][0] = 1000  \s
1_init1 w[5][3] = 1000  \s
1_init2\s

u u=1

u u=4

u u=7

u u=0

u u=3

u u=6

u u=9

u u=2

u u=5

u u=8

u u=1

u u=4

u u=7
Distance from s to t: 18
=== after t.dat
old

1_init1 w[0][2] = 1000  \s
1_init1 w[0][5] = 1000  \s
1_init1 w[1][1] = 1000  \s
1_init1 w[1][4] = 1000  \s
1_init1 w[2][0] = 1000  \s
1_init1 w[2][3] = 6  \s
1_init2\s

1_init1 w[3][2] = 1000  \s
1_init1 w[3][5] = 7  \s
1_init1 w[4][1] = 4  \s
1_init1 w[4][4] = 1000  \s
1_init1 w[5][0] = 1000  \s
1_init1 w[5][3] = 1000  \s
1_init2\s

u u=1

u u=4

u u=7

u u=0

u u=3

u u=6

u u=9

u u=2

u u=5

u u=8

u u=1

u u=4

u u=7
