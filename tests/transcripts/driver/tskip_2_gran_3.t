# SPDX-License-Identifier: MIT
# The test driver traces: TSKIP 2 with GRAN 3: the skips fall on unselected points (29 records).
host testdrv
=== input
LEVEL 4
GRAN 3
TSKIP 2
GO
=== output

DBG>>\s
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

2_dist recent = 0   newlabel = 9\s

u u=2

u u=5

u u=8

2_dist recent = 4   newlabel = 11\s

u u=2

u u=5

u u=8

u u=0

u u=3

u u=6

u u=9

u u=1

u u=4

u u=7
Distance from s to t: 18
