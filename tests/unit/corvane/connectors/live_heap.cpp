// This program's operator new and delete: the allocator's own, counted.
#include "corvane/connectors/live_heap.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Any thread may change these three counters without a lock. Their constructors run at compile
// time, so they are ready even for an allocation made while other globals are still being built.
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};
std::atomic<std::int64_t> handed_out{0};

// Counts a block in, and the highest the count has been.
void add(void* p) {
  // The allocator's usable size can exceed the size asked for. uncounted asks for the same figure,
  // so a block takes off what it put on.
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  handed_out.fetch_add(size, std::memory_order_relaxed);
  const std::int64_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange loads the current peak into seen. With now 120 and seen 100, if another
  // thread stores 130 first, seen becomes 130 and the loop ends with the higher peak kept.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  add(p);
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, since afterwards the pointer may no longer be asked
  // about.
  live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

void* aligned(std::size_t n, std::align_val_t alignment) {
  void* p = nullptr;
  // posix_memalign rejects an alignment below a pointer's size, so on a 64-bit system a request
  // for 4 becomes 8.
  const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  if (posix_memalign(&p, align, n == 0 ? 1 : n) != 0) return nullptr;
  return p;
}

}  // namespace

namespace corvane::testing {

std::int64_t live_heap_bytes() { return live.load(std::memory_order_relaxed); }

std::int64_t heap_peak_bytes() { return peak.load(std::memory_order_relaxed); }

std::int64_t heap_handed_out_bytes() { return handed_out.load(std::memory_order_relaxed); }

// The peak restarts from what is held now, not from zero: with 1000 bytes live and 300 more taken,
// it reads 1300.
void reset_heap_peak() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace corvane::testing

// malloc(0) may return null, which counted would take for exhausted memory, so a request for
// nothing asks for one byte.
void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) { return counted(aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted(aligned(n, a)); }
// This form reports failure by returning null, so it goes round counted, which throws.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) add(p);
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
// Memory from posix_memalign is released by free as well, so the aligned forms share uncounted.
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
