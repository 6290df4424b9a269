# SPDX-License-Identifier: MIT
# DBG_COMMANDS run as if typed, with no prompt waiting: malformed lines answered as at the prompt.
host testdrv
env DBG_COMMANDS=FOO;LEVEL 99999;;STOP 11 x;GO
stdin file
=== output

DBG>> FOO
SYNTAX ERROR
DBG>> LEVEL 99999
SYNTAX ERROR
DBG>>\s
input function in your calling program might have left a newline character
DBG>> STOP 11 x
SYNTAX ERROR
DBG>> GODistance from s to t: 18
