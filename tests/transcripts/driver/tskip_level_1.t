# SPDX-License-Identifier: MIT
# The test driver traces: TSKIP with LEVEL 1 counts only trace points (40 records).
host testdrv
=== input
LEVEL 1
TSKIP 1
GO
=== output

DBG>>\s
DBG>>\s
DBG>>\s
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
