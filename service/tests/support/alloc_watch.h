// Counts the large blocks that the program's operator new hands out while a watch is on, for tests
// that bound what a piece of code allocates at some point. Linking it in replaces operator new (not
// under AddressSanitizer, which keeps its own).
#pragma once

#include <cstddef>

namespace tovana::testing {

struct LargeAllocations {
  size_t count = 0;    // blocks of at least the watch's size
  size_t largest = 0;  // the largest of them
};

// False where operator new is the sanitizer's: nothing is counted.
bool allocationsWatchable();
// Forgets what was counted and counts blocks of at least `least` bytes from the next setWatching(true).
void watchAllocations(size_t least);
// Counting on or off, from any thread (a watch may follow a statement of the connection, say).
void setWatching(bool on);
LargeAllocations watchedAllocations();

}  // namespace tovana::testing
