# SPDX-License-Identifier: MIT
# The test driver traces: two trace slots (7 records).
host testdrv
=== input
TRACE 1 2_dist
TRACE 7 1_init3
LEVEL 4
GO
=== output

DBG>>\s
TRACES AT:
 1 2_dist
DBG>>\s
TRACES AT:
 1 2_dist
 7 1_init3
DBG>>\s
DBG>>\s
1_init3 &u = {{addr}}

2_dist recent = 0   newlabel = 15\s

2_dist recent = 0   newlabel = 9\s

2_dist recent = 4   newlabel = 13\s

2_dist recent = 4   newlabel = 11\s

2_dist recent = 3   newlabel = 18\s

2_dist recent = 1   newlabel = 48\s
Distance from s to t: 18
