// Asking the system to back a large block of memory with large pages (2 MB
// on x86-64 Linux instead of 4 kB): a block that is filled at once, such as
// an index read from its file, then takes a few hundred page faults instead
// of hundreds of thousands. A hint only; nothing changes where the system
// does not take it. A plain function; safe on any thread.
#pragma once

#include <cstddef>

namespace machine {

// Advises large pages for the whole large pages inside [data, data + bytes),
// before the block is first written. Does nothing for a block smaller than
// a few large pages, or where the system has no such advice.
void adviseLargePages(void* data, std::size_t bytes);

}  // namespace machine
