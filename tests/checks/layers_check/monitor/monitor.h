// SPDX-License-Identifier: MIT
// monitor.h -- a case of tests/checks/layers_check.sh: the ground floor.
