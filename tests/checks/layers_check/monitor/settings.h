// SPDX-License-Identifier: MIT
// settings.h -- a case of tests/checks/layers_check.sh: the settings layer includes
// the commands layer, up the order.  Never compiled.
#include <cstdint>

#include "commands.h"
#include "monitor.h"
