// SPDX-License-Identifier: MIT
// stray.cpp -- a case of tests/layers_check.sh: a file in no layer.
#include "monitor.h"
