# SPDX-License-Identifier: MIT
# The test driver traces: negative TSKIP suppresses every record (0 records).
host testdrv
=== input
LEVEL 4
TSKIP -1
GO
=== output

DBG>>\s
DBG>>\s
DBG>> Distance from s to t: 18
