# SPDX-License-Identifier: MIT
# DBG_COMMANDS run as if typed, with no prompt waiting: a folder is no file.
host testdrv
env DBG_COMMANDS=@.
stdin file
=== input
GO
=== output

Cannot open .
DBG>> Distance from s to t: 18
