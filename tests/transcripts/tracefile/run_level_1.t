# SPDX-License-Identifier: MIT
# After a whole run of the driver the trace file holds exactly the records
# that the console got, addresses included: level 1.
host testdrv
=== input
TRCMD F t.dat
LEVEL 1
GO
=== output

DBG>>\s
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
=== after t.dat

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
