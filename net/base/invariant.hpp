// Checks of internal invariants (ring offsets, window arithmetic) that hold
// whatever a peer sends. They cost a branch each, so they are compiled in
// the sanitizer and fuzzing builds only, where a broken one stops the
// process at the place it broke rather than somewhere downstream.
#pragma once

#ifdef TRIVANE_INVARIANTS
#include <cstdio>
#include <cstdlib>
#define TRIVANE_INVARIANT(condition)                                                               \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
#else
#define TRIVANE_INVARIANT(condition) ((void)0)
#endif
