# SPDX-License-Identifier: MIT
# A SAVE that cannot open its file writes nothing: a folder's name.  SAVE
# asks, as over any name that is there, and the folder stays empty.
host testdrv
folder sub
=== input
SAVE sub
y
GO
=== output

DBG>>\s
sub exists! Overwrite ? (y/n)\s
Cannot open sub
DBG>> Distance from s to t: 18
