# SPDX-License-Identifier: MIT
# DBG_COMMANDS run as if typed, with no prompt waiting: a file that cannot be read.
host testdrv
env DBG_COMMANDS=@{{dir}}/missing
stdin file
=== input
GO
=== output

Cannot open {{dir}}/missing
DBG>> Distance from s to t: 18
