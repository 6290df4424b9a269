# SPDX-License-Identifier: MIT
# Input at its limits: input that ends at the SAVE question in a stop refuses, and the run goes on.
host testdrv
=== file s.dat
old
=== input
STOP 1 1_init2
GO
SAVE s.dat\
=== output

DBG>>\s
STOPS AT:
 1 1_init2
DBG>>\s
STOPPED AT 1_init2
DBG>>\s
s.dat exists! Overwrite ? (y/n)\s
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
