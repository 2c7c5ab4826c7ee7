/*
 * Routes the global operator new and delete defined here through malloc and free, and keeps the
 * figures in atomics that every thread shares. Constructing a LargestAllocation clears the
 * recorded maximum and then opens the watch; destroying it closes the watch. The count of held
 * bytes runs whether or not a watch is open.
 */
#include "LargestAllocation.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
std::atomic<std::size_t> held{0};

void* Allocate(std::size_t size) {
  if (watching.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop also ends once another thread has stored a size
    // at least as large.
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  // malloc(0) may return null, which would look like exhaustion here, so zero asks for one byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    held.fetch_add(malloc_usable_size(memory), std::memory_order_relaxed);
    return memory;
  }
  throw std::bad_alloc();
}

void Free(void* memory) {
  if (memory != nullptr) {
    held.fetch_sub(malloc_usable_size(memory), std::memory_order_relaxed);
    std::free(memory);
  }
}

}  // namespace

namespace Vorna::Test {

LargestAllocation::LargestAllocation() {
  largest.store(0);
  watching.store(true);
}

LargestAllocation::~LargestAllocation() { watching.store(false); }

std::size_t LargestAllocation::Bytes() const { return largest.load(); }

std::size_t HeldThroughNew() { return held.load(); }

}  // namespace Vorna::Test

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { Free(memory); }
void operator delete[](void* memory) noexcept { Free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { Free(memory); }
void operator delete[](void* memory, std::size_t /*size*/) noexcept { Free(memory); }
