# SPDX-License-Identifier: MIT
# Only a reply that begins with a lower-case y replaces the file: n.
host testdrv
=== file s.dat
old
=== input
LEVEL -2
SAVE s.dat
n
GO
=== output

DBG>>\s
DBG>>\s
s.dat exists! Overwrite ? (y/n)\s
Operation denied!
DBG>> Distance from s to t: 18
