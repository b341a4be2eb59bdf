/*
 * Applies kMapFrom and kKeepFree as glibc's mmap and trim thresholds through mallopt.
 */
#include "platform/linux/HeapSettings.h"

#include <malloc.h>

namespace wendar::platform {

void settleHeap() {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapFrom));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeepFree));
}

}  // namespace wendar::platform
