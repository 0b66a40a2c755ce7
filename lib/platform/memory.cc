/*
 * Passes arena limits, trimming and usage counts to glibc's allocator; without glibc the first two
 * do nothing. Sanitizer builds count through the sanitizer's runtime.
 */
#include "platform/memory.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVRA_SANITIZER_ALLOCATOR 1
// From the sanitizers' runtime (their allocator interface header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kovra::platform {

void LimitAllocatorArenas(int arenas) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

size_t HeapBytesInUse() {
#if defined(KOVRA_SANITIZER_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  // Large blocks mapped on their own are counted in hblkhd, not in uordblks.
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

}  // namespace kovra::platform
