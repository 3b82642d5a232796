#pragma once
// Handing freed memory back to the system.

namespace qv {

// Asks the allocator in use to return the free memory it keeps: tcmalloc's
// own release when the program is linked with it (glibc's malloc_trim does
// nothing for tcmalloc's pages), glibc's malloc_trim otherwise. Costly (it
// walks the free lists): call it after a large release, not per free.
void ReleaseFreeMemory();

}  // namespace qv
