#pragma once

#include "platform/linux/Implementation.h"

namespace wendar::platform {

// Fixes the C library's heap thresholds for the console process, once, at its start.
//
// A patrol reads one room page after another (128 KiB and more each, then twice that as text) and lets
// each go before the next. With the C library's own thresholds, which move with what was last freed, a
// buffer of that size is either mapped and unmapped whole, or grows the heap that is then given back at
// the next free: every page pays for fresh memory pages from the kernel, several times its own parsing.
// Buffers under kMapFrom come from the heap, and up to kKeepFree of free heap stays with the process
// for the next ones; larger buffers are mapped and returned as soon as they go. What the process keeps
// beyond its live data is therefore bounded by kKeepFree.
void settleHeap();

constexpr long kMapFrom = 2 * 1024 * 1024;
constexpr long kKeepFree = 2 * kMapFrom;

}  // namespace wendar::platform
