# SPDX-License-Identifier: MIT
# DBG_COMMANDS run as if typed, with no prompt waiting: newlines separate too; the prompt follows the script.
host testdrv
env DBG_COMMANDS=STOP 1 zz\nTHREADS
stdin file
=== input
GO
=== output

DBG>> STOP 1 zz
STOPS AT:
 1 zz
DBG>> THREADS
THREADS:
* {{tid}} monitor-testdrv init
DBG>> Distance from s to t: 18
