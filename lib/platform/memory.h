// The process's memory allocator, tuned for a long-running daemon.
#pragma once

namespace kovra::platform {

// Keeps the allocator to `arenas` arenas. glibc gives each thread that
// allocates an arena of its own, up to eight per core; a daemon with a
// thread per connection then keeps many part-used arenas resident long
// after the connections are gone. Call before the first thread starts.
void LimitAllocatorArenas(int arenas);

}  // namespace kovra::platform
