// The allocator keeps memory a thread freed in that thread's own cache, for
// the thread's next allocations. A thread that then blocks (a worker waiting
// on a person, or idle) would hold it for as long as it blocks: twenty
// uploads of 700 KB waiting on their cards held some 18 MB more.
#pragma once

namespace corvane {

// Hands the calling thread's cached memory back to the allocator, which
// returns what is unused to the system. Does nothing under an allocator
// without thread caches of that kind.
void release_thread_cache() noexcept;

}  // namespace corvane
