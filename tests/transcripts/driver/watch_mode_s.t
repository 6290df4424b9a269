# SPDX-License-Identifier: MIT
# Watch mode S checks only at stop points.  With SSKIP 3 on 2_dist, the two
# stop points of pass 1 see no change; the first of pass 2 reports u 6 -> 10
# but is skipped; the second stops without a report, as do those of passes 3
# and 4 (u is 10 again there).  The u checkpoints change u all the time but
# are no stop points.
host testdrv
=== input
LEVEL 1
STOP 1 1_init3
GO
WATCH 1 {{addr}}
WATMD S
STOP 1 2_dist
SSKIP 3
LEVEL 0
GO
GO
GO
GO
=== output

DBG>>\s
DBG>>\s
STOPS AT:
 1 1_init3
DBG>>\s
1_init3 &u = {{addr}}

STOPPED AT 1_init3
DBG>>\s
NOW WATCHING: 1={{addr}} 2=0000000000000000 3=0000000000000000
DBG>>\s
DBG>>\s
STOPS AT:
 1 2_dist
DBG>>\s
DBG>>\s
DBG>>\s
WATCH:  {{addr}} old = 6, new = a
STOPPED AT 2_dist
DBG>>\s
STOPPED AT 2_dist
DBG>>\s
STOPPED AT 2_dist
DBG>> Distance from s to t: 18
