# SPDX-License-Identifier: MIT
# DBG_COMMANDS run as if typed, with no prompt waiting: from a file.
host testdrv
env DBG_COMMANDS=@{{dir}}/cmds
stdin file
=== file cmds
STOP 1 u;x
GO
=== input
GO
=== output

DBG>> STOP 1 u;x
STOPS AT:
 1 u;x
DBG>> GODistance from s to t: 18
