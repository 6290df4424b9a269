// tracefile.h -- the trace file: TRCMD's opening and the records appended to it.
#ifndef MONITOR_TRACEFILE_H
#define MONITOR_TRACEFILE_H

#include "monitor.h"

namespace monitor {

extern FILE *trc_stream;              // trace file left open by TRCMD, or null
extern char trc_name[name_max + 1];   // name of the trace file last opened


void oc_tracefile(const char *filename);
bool trc_record(const char *text, std::size_t len, const char *label, const char *format,
                va_list args);

}  // namespace monitor

#endif  // MONITOR_TRACEFILE_H
