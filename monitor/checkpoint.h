// checkpoint.h -- the checkpoint: wildcard matching of labels and the watch check.
#ifndef MONITOR_CHECKPOINT_H
#define MONITOR_CHECKPOINT_H

#include "monitor.h"

namespace monitor {

int patmat(const char *str1, const char *str2);
int inlist(const lst list, const char *str);
int watch();
void wtch_rpt(std::int32_t old, void *ptr);

}  // namespace monitor

#endif  // MONITOR_CHECKPOINT_H
