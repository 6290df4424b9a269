# SPDX-License-Identifier: MIT
# After a whole run of the driver the trace file holds exactly the records
# that the console got, addresses included: level 4: every checkpoint.
host testdrv
=== input
TRCMD F t.dat
LEVEL 4
GO
=== output

DBG>>\s
DBG>>\s
DBG>>\s
1_init1 w[0][0] = 1000  \s
1_init1 w[0][1] = 15  \s
1_init1 w[0][2] = 1000  \s
1_init1 w[0][3] = 1000  \s
1_init1 w[0][4] = 9  \s
1_init1 w[0][5] = 1000  \s
1_init2\s

1_init1 w[1][0] = 1000  \s
1_init1 w[1][1] = 1000  \s
1_init1 w[1][2] = 35  \s
1_init1 w[1][3] = 3  \s
1_init1 w[1][4] = 1000  \s
1_init1 w[1][5] = 1000  \s
1_init2\s

1_init1 w[2][0] = 1000  \s
1_init1 w[2][1] = 16  \s
1_init1 w[2][2] = 1000  \s
1_init1 w[2][3] = 6  \s
1_init1 w[2][4] = 1000  \s
1_init1 w[2][5] = 1000  \s
1_init2\s

1_init1 w[3][0] = 1000  \s
1_init1 w[3][1] = 1000  \s
1_init1 w[3][2] = 1000  \s
1_init1 w[3][3] = 1000  \s
1_init1 w[3][4] = 2  \s
1_init1 w[3][5] = 7  \s
1_init2\s

1_init1 w[4][0] = 1000  \s
1_init1 w[4][1] = 4  \s
1_init1 w[4][2] = 1000  \s
1_init1 w[4][3] = 2  \s
1_init1 w[4][4] = 1000  \s
1_init1 w[4][5] = 1000  \s
1_init2\s

1_init1 w[5][0] = 1000  \s
1_init1 w[5][1] = 1000  \s
1_init1 w[5][2] = 5  \s
1_init1 w[5][3] = 1000  \s
1_init1 w[5][4] = 1000  \s
1_init1 w[5][5] = 1000  \s
1_init2\s

1_init3 &u = {{addr}}

2_dist recent = 0   newlabel = 15\s

2_dist recent = 0   newlabel = 9\s

u u=0

u u=1

u u=2

u u=3

u u=4

u u=5

u u=6

u u=7

u u=8

u u=9

2_dist recent = 4   newlabel = 13\s

2_dist recent = 4   newlabel = 11\s

u u=0

u u=1

u u=2

u u=3

u u=4

u u=5

u u=6

u u=7

u u=8

u u=9

2_dist recent = 3   newlabel = 18\s

u u=0

u u=1

u u=2

u u=3

u u=4

u u=5

u u=6

u u=7

u u=8

u u=9

2_dist recent = 1   newlabel = 48\s

u u=0

u u=1

u u=2

u u=3

u u=4

u u=5

u u=6

u u=7

u u=8

u u=9
Distance from s to t: 18
=== after t.dat

1_init1 w[0][0] = 1000  \s
1_init1 w[0][1] = 15  \s
1_init1 w[0][2] = 1000  \s
1_init1 w[0][3] = 1000  \s
1_init1 w[0][4] = 9  \s
1_init1 w[0][5] = 1000  \s
1_init2\s

1_init1 w[1][0] = 1000  \s
1_init1 w[1][1] = 1000  \s
1_init1 w[1][2] = 35  \s
1_init1 w[1][3] = 3  \s
1_init1 w[1][4] = 1000  \s
1_init1 w[1][5] = 1000  \s
1_init2\s

1_init1 w[2][0] = 1000  \s
1_init1 w[2][1] = 16  \s
1_init1 w[2][2] = 1000  \s
1_init1 w[2][3] = 6  \s
1_init1 w[2][4] = 1000  \s
1_init1 w[2][5] = 1000  \s
1_init2\s

1_init1 w[3][0] = 1000  \s
1_init1 w[3][1] = 1000  \s
1_init1 w[3][2] = 1000  \s
1_init1 w[3][3] = 1000  \s
1_init1 w[3][4] = 2  \s
1_init1 w[3][5] = 7  \s
1_init2\s

1_init1 w[4][0] = 1000  \s
1_init1 w[4][1] = 4  \s
1_init1 w[4][2] = 1000  \s
1_init1 w[4][3] = 2  \s
1_init1 w[4][4] = 1000  \s
1_init1 w[4][5] = 1000  \s
1_init2\s

1_init1 w[5][0] = 1000  \s
1_init1 w[5][1] = 1000  \s
1_init1 w[5][2] = 5  \s
1_init1 w[5][3] = 1000  \s
1_init1 w[5][4] = 1000  \s
1_init1 w[5][5] = 1000  \s
1_init2\s

1_init3 &u = {{addr}}

2_dist recent = 0   newlabel = 15\s

2_dist recent = 0   newlabel = 9\s

u u=0

u u=1

u u=2

u u=3

u u=4

u u=5

u u=6

u u=7

u u=8

u u=9

2_dist recent = 4   newlabel = 13\s

2_dist recent = 4   newlabel = 11\s

u u=0

u u=1

u u=2

u u=3

u u=4

u u=5

u u=6

u u=7

u u=8

u u=9

2_dist recent = 3   newlabel = 18\s

u u=0

u u=1

u u=2

u u=3

u u=4

u u=5

u u=6

u u=7

u u=8

u u=9

2_dist recent = 1   newlabel = 48\s

u u=0

u u=1

u u=2

u u=3

u u=4

u u=5

u u=6

u u=7

u u=8

u u=9
