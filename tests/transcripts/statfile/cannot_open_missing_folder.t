# SPDX-License-Identifier: MIT
# A SAVE that cannot open its file writes nothing: a name in a missing folder.
host testdrv
=== input
SAVE nodir/s.dat
GO
=== output

DBG>>\s
Cannot open nodir/s.dat
DBG>> Distance from s to t: 18
