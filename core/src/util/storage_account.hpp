// How many bytes the storage of values holds: the nodes of persistent vectors, sets and maps and
// the buffers of long strings.
//
// The collector paces itself by objects, but one object may own a hundred megabytes of vector
// nodes while a thousand others own nothing. So the storage that objects own counts its bytes
// here as it is made and given back, and the heap also collects once the bytes made since its
// last collection reach half the bytes still held (see the pacing in value/heap.hpp). Storage
// shared between versions of a collection is made once and given back once, so it counts once,
// however many objects share it.
//
// The two counts belong to the process, not to one machine: storage freed on one thread may have
// been made on another, and a machine's collections would not know its own share anyway. Several
// machines in one process therefore pace each other a little (one that allocates brings the
// others' next collections closer, and what they all hold widens everyone's allowance); the
// garbage of each stays in proportion to what the process holds. The counts are relaxed atomics,
// each thread adding its share in batches: nothing is ordered by them, they only have to add up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "util/block_pool.hpp"

namespace quorvex {

namespace storage_detail {
inline std::atomic<std::uint64_t> made{0};
inline std::atomic<std::uint64_t> given_back{0};

// How many bytes a thread counts on its own before it adds them to the process's counts. A
// locked add per node made and per node freed was a tenth of a loop that updates a vector: it
// also waits for every store before it, which a path copy has many of.
inline constexpr std::uint64_t kBatch = std::uint64_t{64} << 10;

// This thread's counts not yet added to the process's. A thread reads its own exactly; another
// thread's reach it at most kBatch late in each direction, and in full when it ends. Trivially
// destructible, so that reaching it costs no guard: the first count of a thread is over `limit`
// (0) and takes the slow path, which arranges the flush at the thread's end.
struct Pending {
  std::uint64_t made = 0;
  std::uint64_t given_back = 0;
  std::uint64_t limit = 0;
};
// Initial-exec: the counts are touched at every node made and freed, and these few bytes fit the
// room the loader keeps for the thread storage of libraries opened later.
[[gnu::tls_model("initial-exec")]] inline thread_local Pending pending;

struct FlushAtExit {
  ~FlushAtExit() {
    made.fetch_add(std::exchange(pending.made, 0), std::memory_order_relaxed);
    given_back.fetch_add(std::exchange(pending.given_back, 0), std::memory_order_relaxed);
  }
};

// Adds this thread's counts to the process's.
[[gnu::noinline]] inline void flush_pending() noexcept {
  if (pending.limit == 0) {
    thread_local FlushAtExit at_exit;
    static_cast<void>(at_exit);
    pending.limit = kBatch;
  }
  made.fetch_add(std::exchange(pending.made, 0), std::memory_order_relaxed);
  given_back.fetch_add(std::exchange(pending.given_back, 0), std::memory_order_relaxed);
}
} // namespace storage_detail

// Records `bytes` of value storage just allocated.
inline void storage_made(std::size_t bytes) noexcept {
  storage_detail::Pending& p = storage_detail::pending;
  p.made += bytes;
  if (p.made >= p.limit) [[unlikely]]
    storage_detail::flush_pending();
}

// Records `bytes` of value storage about to be freed.
inline void storage_given_back(std::size_t bytes) noexcept {
  storage_detail::Pending& p = storage_detail::pending;
  p.given_back += bytes;
  if (p.given_back >= p.limit) [[unlikely]]
    storage_detail::flush_pending();
}

// Bytes of value storage allocated since the process started; only grows (as this thread sees
// it: its own counts exactly, other threads' up to kBatch late).
inline std::uint64_t storage_bytes_made() noexcept {
  return storage_detail::made.load(std::memory_order_relaxed) + storage_detail::pending.made;
}

// Bytes of value storage allocated and not yet freed.
inline std::uint64_t storage_bytes_held() noexcept {
  const storage_detail::Pending& p = storage_detail::pending;
  const std::uint64_t back =
      storage_detail::given_back.load(std::memory_order_relaxed) + p.given_back;
  const std::uint64_t made = storage_detail::made.load(std::memory_order_relaxed) + p.made;
  return made > back ? made - back : 0;
}

// A block of `bytes` for value storage, counted: from the block pool when it is small, else from
// ::operator new.
inline void* storage_allocate(std::size_t bytes) {
  void* p = block_pool::kPooled && bytes <= block_pool::kMaxBlock ? block_pool::allocate(bytes)
                                                                  : ::operator new(bytes);
  storage_made(bytes);
  return p;
}

// As storage_allocate, but null when there is no memory.
inline void* storage_allocate_nothrow(std::size_t bytes) noexcept {
  try {
    return storage_allocate(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Frees a block of `block_bytes` that storage_allocate made, of which `bytes` still count (a node
// that gave part of its block up in place has already counted that part back).
inline void storage_free(void* p, std::size_t bytes, std::size_t block_bytes) noexcept {
  storage_given_back(bytes);
  if (block_pool::kPooled && block_bytes <= block_pool::kMaxBlock) {
    block_pool::release(p, block_bytes);
  } else {
    ::operator delete(p);
  }
}

// Frees a block of `bytes` that storage_allocate made.
inline void storage_free(void* p, std::size_t bytes) noexcept {
  storage_free(p, bytes, bytes);
}

} // namespace quorvex
