#include "allocator_arenas.h"

#include <malloc.h>

#include <cstdlib>

namespace tivok {

void cap_allocator_arenas() {
  // A cap the user set in the environment stays theirs.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  constexpr int kArenas = 2;
  ::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace tivok
