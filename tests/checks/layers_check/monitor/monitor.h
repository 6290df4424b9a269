// SPDX-License-Identifier: MIT
// monitor.h -- a case of tests/layers_check.sh: the ground floor.
