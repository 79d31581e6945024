// The bytes this test program holds through operator new, for tests of what
// a call keeps while it waits. Counted by the program's own operator new and
// delete (live_heap.cpp), whatever the thread.
#pragma once

#include <cstdint>

namespace corvane::testing {

// What operator new has handed out and delete not yet taken back, in bytes
// as the allocator sized them.
std::int64_t live_heap_bytes();

// The most live_heap_bytes has been since the last reset_heap_peak (or the
// start), whatever the thread that allocated.
std::int64_t heap_peak_bytes();
void reset_heap_peak();

// Every byte operator new has handed out since the start, freed or not:
// what copies of data cost, which the live count never shows once they
// are freed again.
std::int64_t heap_handed_out_bytes();

}  // namespace corvane::testing
