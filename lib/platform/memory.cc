#include "platform/memory.h"

#include <malloc.h>

namespace kovra::platform {

void LimitAllocatorArenas(int arenas) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

}  // namespace kovra::platform
