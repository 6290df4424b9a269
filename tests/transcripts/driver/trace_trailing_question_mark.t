# SPDX-License-Identifier: MIT
# The test driver traces: TRACE 1 u? with LEVEL 4: a trailing ? matches nothing (40 records).
host testdrv
=== input
TRACE 1 u?
LEVEL 4
GO
=== output

DBG>>\s
TRACES AT:
 1 u?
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
