# SPDX-License-Identifier: MIT
# Input at its limits: a NUL byte ends the text of its line, and the rest of the line goes with it.
host testdrv
=== input
STOP 1 a\0b*
\0GO
GO\0 x
=== output

DBG>>\s
STOPS AT:
 1 a
DBG>>\s
SYNTAX ERROR
DBG>> Distance from s to t: 18
