# SPDX-License-Identifier: MIT
# Input at its limits: a line of 100,000 characters at a stop, then the end of input.
host testdrv
=== input
STOP 1 1_init2
GO
{{100000*x}}\
=== output

DBG>>\s
STOPS AT:
 1 1_init2
DBG>>\s
STOPPED AT 1_init2
DBG>>\s
SYNTAX ERROR
DBG>>\s
STOPPED AT 1_init2
DBG>>\s
STOPPED AT 1_init2
DBG>>\s
STOPPED AT 1_init2
DBG>>\s
STOPPED AT 1_init2
DBG>>\s
STOPPED AT 1_init2
DBG>> Distance from s to t: 18
