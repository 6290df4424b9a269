# SPDX-License-Identifier: MIT
# After a whole run of the driver the trace file holds exactly the records
# that the console got, addresses included: level 0: nothing traced, file created empty.
host testdrv
=== input
TRCMD F t.dat
GO
=== output

DBG>>\s
DBG>> Distance from s to t: 18
=== after t.dat
