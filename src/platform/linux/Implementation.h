#pragma once

// Included by every Linux implementation's header. Libraries receive the platform interfaces; only a
// program's main.cpp (and tests) pick the implementations.
#ifdef WENDAR_INTERFACES_ONLY
#error "this library receives platform interfaces; a program's main.cpp picks the Linux implementations"
#endif
