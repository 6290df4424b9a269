/* SPDX-License-Identifier: MIT */
/* lttng_peer_tp.h -- the LTTng-UST tracepoint that the record benchmark sets
 * beside a trace record: the label, and the record's two integers. */
#undef TRACEPOINT_PROVIDER
#define TRACEPOINT_PROVIDER monitor_bench

#undef TRACEPOINT_INCLUDE
#define TRACEPOINT_INCLUDE "./lttng_peer_tp.h"

#if !defined(LTTNG_PEER_TP_H) || defined(TRACEPOINT_HEADER_MULTI_READ)
#define LTTNG_PEER_TP_H

#include <lttng/tracepoint.h>

TRACEPOINT_EVENT(monitor_bench, record,
                 TP_ARGS(const char *, label, int, recent, int, newlabel),
                 TP_FIELDS(ctf_string(label, label) ctf_integer(int, recent, recent)
                               ctf_integer(int, newlabel, newlabel)))

#endif

#include <lttng/tracepoint-event.h>
