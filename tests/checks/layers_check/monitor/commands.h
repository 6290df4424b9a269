// SPDX-License-Identifier: MIT
// commands.h -- a case of tests/checks/layers_check.sh: the commands layer includes
// the settings layer and the ground floor, down the order.  Never compiled.
#include <monitor/dbg.h>

#include "monitor.h"
#include "settings.h"
