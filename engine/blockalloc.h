#pragma once

#include <7zTypes.h>

// The decoder's main allocator. Small requests go to the C heap; a solid block's
// buffer is kept when the decoder frees it and handed out again for the next block
// that fits, so that its pages are faulted in once per archive, not once per block.
ISzAlloc blockAllocator();

// Gives the kept block buffer back to the system; called when the archive closes.
void releaseBlockAllocator();
