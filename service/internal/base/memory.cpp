#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvek::base {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace orvek::base
