// Every benchmark of quodra_bench runs with the heap set up as the quodra
// executable sets it up before a command, which changes what large buffers
// and freed records cost. It is done before main, so before any thread
// starts, and holds whatever the filter and the order of the benchmarks.
#include "cli/heap_setup.h"

namespace {

[[maybe_unused]] const bool kHeapReady = (quodra::cli::PrepareHeap(), true);

}  // namespace
