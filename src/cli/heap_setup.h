// How the process's heap is set up before a command runs.
//
// On a virtual machine the first touch of each fresh 4 KiB page is a page
// fault that can cost more than the work done with the page, and a command
// that reads and writes a state document of a megabyte touches thousands of
// them: the allocator hands every block of 128 KiB or more straight back to
// the system when it is freed, so the next such block (the next copy of the
// document) is fresh memory again. PrepareHeap keeps freed memory for reuse
// and asks for the heap to be backed by huge pages, so that one fault maps
// 2 MiB.
#pragma once

namespace quodra::cli {

// Blocks up to 32 MiB come from the heap and freed heap memory is kept for
// reuse (the heap grows in steps of 64 MiB of address space, which costs
// memory only where it is written); the heap grown now is advised for
// transparent huge pages. Only tuning: where the system offers no huge
// pages the heap keeps ordinary pages. Call it once, early, before any
// thread starts.
void PrepareHeap() noexcept;

}  // namespace quodra::cli
