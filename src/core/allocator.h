// How this process's allocator keeps the memory its threads let go of.
#pragma once

namespace vela::core {

// glibc gives a thread that allocates while others do an arena of its own,
// up to eight per processor, and an arena keeps most of what it once held:
// after big messages on many threads a process holds many times what it
// uses. Bounds the arenas made from now on to a few that all threads share,
// unless the environment chose their number (MALLOC_ARENA_MAX, or
// glibc.malloc.arena_max in GLIBC_TUNABLES). Nothing with another C library.
void bound_allocator_arenas();

}  // namespace vela::core
