/* SPDX-License-Identifier: MIT */
/* lttng_peer.c -- the probes of the benchmark's LTTng-UST tracepoint. */
#define TRACEPOINT_CREATE_PROBES
#define TRACEPOINT_DEFINE
#include "lttng_peer_tp.h"
