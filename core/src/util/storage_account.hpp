// How many bytes the storage of values holds: the nodes of persistent vectors, sets and maps and
// the buffers of long strings.
//
// The collector paces itself by objects, but one object may own a hundred megabytes of vector
// nodes while a thousand others own nothing. So the storage that objects own counts its bytes
// here as it is made and given back, and the heap also collects once the bytes made since its
// last collection reach the bytes still held (see the pacing in value/heap.hpp). Storage shared
// between versions of a collection is made once and given back once, so it counts once, however
// many objects share it.
//
// The two counts belong to the process, not to one machine: storage freed on one thread may have
// been made on another, and a machine's collections would not know its own share anyway. Several
// machines in one process therefore pace each other a little (one that allocates brings the
// others' next collections closer, and what they all hold widens everyone's allowance); the
// garbage of each stays in proportion to what the process holds. The counts are relaxed atomics:
// nothing is ordered by them, they only have to add up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace quorvex {

namespace storage_detail {
inline std::atomic<std::uint64_t> made{0};
inline std::atomic<std::uint64_t> given_back{0};
} // namespace storage_detail

// Records `bytes` of value storage just allocated.
inline void storage_made(std::size_t bytes) noexcept {
  storage_detail::made.fetch_add(bytes, std::memory_order_relaxed);
}

// Records `bytes` of value storage about to be freed.
inline void storage_given_back(std::size_t bytes) noexcept {
  storage_detail::given_back.fetch_add(bytes, std::memory_order_relaxed);
}

// Bytes of value storage allocated since the process started; only grows.
inline std::uint64_t storage_bytes_made() noexcept {
  return storage_detail::made.load(std::memory_order_relaxed);
}

// Bytes of value storage allocated and not yet freed.
inline std::uint64_t storage_bytes_held() noexcept {
  const std::uint64_t back = storage_detail::given_back.load(std::memory_order_relaxed);
  const std::uint64_t made = storage_detail::made.load(std::memory_order_relaxed);
  return made > back ? made - back : 0;
}

// ::operator new for value storage, counted.
inline void* storage_allocate(std::size_t bytes) {
  void* p = ::operator new(bytes);
  storage_made(bytes);
  return p;
}

// Frees what storage_allocate made; `bytes` is what the block counts for now (a node that gave
// part of its block up in place has already counted that part back).
inline void storage_free(void* p, std::size_t bytes) noexcept {
  storage_given_back(bytes);
  ::operator delete(p);
}

} // namespace quorvex
