# SPDX-License-Identifier: MIT
# Input at its limits: input that ends at the TRCMD question in a stop refuses, and the run goes on.
host testdrv
=== file t.dat
old
=== input
STOP 1 1_init2
GO
TRCMD F t.dat\
=== output

DBG>>\s
STOPS AT:
 1 1_init2
DBG>>\s
STOPPED AT 1_init2
DBG>>\s
t.dat exists! Overwrite ? Append ? None of these ? (o/a/*)\s
Operation denied!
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
