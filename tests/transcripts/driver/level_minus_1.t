# SPDX-License-Identifier: MIT
# The test driver traces: LEVEL -1: no checkpoint is low enough (0 records).
host testdrv
=== input
LEVEL -1
GO
=== output

DBG>>\s
DBG>> Distance from s to t: 18
