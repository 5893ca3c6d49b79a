#pragma once

namespace tivok {

// Caps the C library's allocator at a few arenas. Each thread that allocates would otherwise get
// an arena of its own (up to eight per core), and what a model load or run frees there stays
// mapped: every load on a fresh thread adds to the resident size, which malloc_trim does not
// bring back. Call it first thing, before any thread starts.
void cap_allocator_arenas();

}  // namespace tivok
