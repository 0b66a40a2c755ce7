// The process's memory allocator, tuned for a long-running daemon.
#pragma once

#include <cstddef>

namespace kovra::platform {

// Keeps the allocator to `arenas` arenas. glibc gives each thread that
// allocates an arena of its own, up to eight per core; a daemon with a
// thread per connection then keeps many part-used arenas resident long
// after the connections are gone. Call before the first thread starts.
void LimitAllocatorArenas(int arenas);

// Hands the allocator's free pages back to the system, in every arena: a
// burst of short-lived allocations (a connection's set-up) otherwise stays
// resident between the long-lived ones. Costs a walk over the free lists.
void ReleaseFreeMemory();

// The bytes the allocator has handed out and not yet taken back, over every
// arena (the sanitizers' allocator when one replaces it); 0 where the
// allocator cannot say. For tests that bound what a long-lived object keeps.
size_t HeapBytesInUse();

}  // namespace kovra::platform
