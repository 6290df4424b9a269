// SPDX-License-Identifier: MIT
// stray.cpp -- a case of tests/checks/layers_check.sh: a file in no layer.
#include "monitor.h"
