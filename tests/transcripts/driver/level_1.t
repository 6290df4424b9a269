# SPDX-License-Identifier: MIT
# The test driver traces: LEVEL 1: 1_init3 and the u checkpoints (41 records).
host testdrv
=== input
LEVEL 1
GO
=== output

DBG>>\s
DBG>>\s
1_init3 &u = {{addr}}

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
