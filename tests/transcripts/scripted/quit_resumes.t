# SPDX-License-Identifier: MIT
# DBG_COMMANDS run as if typed, with no prompt waiting: QUIT resumes as well.
host testdrv
env DBG_COMMANDS=QUIT
stdin file
=== output

DBG>> QUITDistance from s to t: 18
