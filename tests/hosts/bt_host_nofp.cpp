// SPDX-License-Identifier: MIT
// bt_host_nofp.cpp -- bt_host.cpp built without frame pointers.
#include "bt_host.cpp"
