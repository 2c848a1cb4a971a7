// Small blocks for value storage (vector and map nodes, string buffers), carved from pages of
// their own.
//
// A collection frees thousands of small nodes at once and the program makes as many again right
// after. Through malloc every one of those is a trip through its bins, and the freed nodes,
// scattered among the blocks that stay, leave its heap cut into pieces that every later request
// of the host's (another interpreter in the same process included) has to search, merge and
// split. Here a block of up to kMaxBlock bytes comes from a page of blocks of one size; a freed
// block waits in a short per-thread list for the next block of its size, and the page, once all
// its blocks are back, goes back to operator new's heap whole.
//
// Pages. kPageBytes each, aligned to their size, so a block finds its page by masking its
// address; the header at the page's start says the size of its blocks and how many are out, and
// a map after it which are free. An empty page takes blocks of any size. Pages come sixteen at a
// time in a region from operator new (the aligned form), and a region goes back to operator
// delete as soon as its last block is, so whatever counts or limits the heap sees them. One
// wholly empty region is kept for the next page needed, never more.
//
// Threads. Each thread keeps, per size, a list of the blocks it freed, up to a limit on their
// bytes together (settle); the blocks it frees beyond that go back to their pages, a batch at a
// time under the shared part's lock. A page hands its free blocks out in address order, so that
// the blocks a thread takes from it together lie together. A block freed on another thread than
// the one that took it is simply one of that thread's free blocks. A thread's lists go back to
// the pool when it ends. The shared part's lock is taken around fork(), so that a child never
// starts with it held by a thread it lacks.
//
// Out of memory. When no page can be had, the thread's own lists and the kept empty pages go back
// first and the request is tried once more; only then is std::bad_alloc thrown. A collection made
// because memory ran out gives the lists back too (heap_collect_now), before and after it runs:
// what a failed attempt freed is then memory for anything, not only for blocks of its sizes.
//
// Blocks are counted out and in per page only: a block handed out twice or freed twice is not
// detected. The sanitizer build therefore takes every block from operator new instead
// (kPooled), so that its checks see each block as its own allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::block_pool {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPooled = false;
#else
inline constexpr bool kPooled = true;
#endif

inline constexpr std::size_t kPageBytes = std::size_t{64} << 10;
inline constexpr std::size_t kGrain = 16;
inline constexpr std::size_t kMaxBlock = 1024;
inline constexpr unsigned kClasses = static_cast<unsigned>(kMaxBlock / kGrain);

inline constexpr unsigned class_of(std::size_t bytes) {
  return bytes <= kGrain ? 0u : static_cast<unsigned>((bytes - 1) / kGrain);
}
inline constexpr std::size_t class_bytes(unsigned k) {
  return (std::size_t{k} + 1) * kGrain;
}
// Blocks of class k a thread takes from the pages at a time: about half a page.
inline constexpr std::uint32_t refill_count(unsigned k) {
  const std::size_t n = kPageBytes / 2 / class_bytes(k);
  return static_cast<std::uint32_t>(n < 8 ? 8 : n);
}
// The bytes of free blocks a thread may keep, at least: the garbage of one collection of a small
// heap. settle() raises it to what the process's value storage holds.
inline constexpr std::size_t kMinKept = std::size_t{4} << 20;

struct FreeBlock {
  FreeBlock* next;
};

struct ThreadCache {
  FreeBlock* head[kClasses] = {};
  // Bytes of the blocks on the lists, and the most they may reach.
  std::size_t bytes = 0;
  std::size_t limit = kMinKept;
  // Blocks of any size freed beyond the limit, on their way back to their pages.
  FreeBlock* spill = nullptr;
  std::uint32_t spilled = 0;
};

// This thread's lists; null until its first block is freed or refilled, and again once the thread
// has ended (its later frees go to the shared part directly). Initial-exec: one word.
[[gnu::tls_model("initial-exec")]] inline thread_local ThreadCache* tls_cache = nullptr;

// The slow paths.
void* allocate_slow(unsigned k);
void release_slow(void* p, unsigned k) noexcept;

// A block of at least `bytes` (1..kMaxBlock) bytes, aligned to 16.
[[gnu::always_inline]] inline void* allocate(std::size_t bytes) {
  const unsigned k = class_of(bytes);
  if (ThreadCache* c = tls_cache) [[likely]] {
    if (FreeBlock* b = c->head[k]) [[likely]] {
      c->head[k] = b->next;
      c->bytes -= class_bytes(k);
      return b;
    }
  }
  return allocate_slow(k);
}

// Gives back a block that allocate(bytes) made, with the same `bytes`.
[[gnu::always_inline]] inline void release(void* p, std::size_t bytes) noexcept {
  const unsigned k = class_of(bytes);
  ThreadCache* c = tls_cache;
  if (c != nullptr && c->bytes < c->limit) [[likely]] {
    FreeBlock* b = static_cast<FreeBlock*>(p);
    b->next = c->head[k];
    c->head[k] = b;
    c->bytes += class_bytes(k);
    return;
  }
  release_slow(p, k);
}

// Sets how many bytes of free blocks this thread may keep from what value storage now holds
// (`held`, counted after a collection has freed its garbage): as much, and at least kMinKept.
// A thread whose lists hold more gives them back to their pages, so that memory a program no
// longer uses goes back once the collection after its last use has run.
void settle(std::size_t held) noexcept;

// Gives this thread's free blocks back to their pages and every empty page back to operator
// delete: the pool then holds only pages with blocks in use.
void trim() noexcept;

// How many blocks of `bytes` one page holds (for tests).
std::uint32_t blocks_per_page(std::size_t bytes) noexcept;

// Pages with blocks out, and regions of pages the pool holds (for tests).
std::size_t pages_held() noexcept;
std::size_t regions_held() noexcept;

// For tests that make allocations fail one by one: while a hook is set, every block request
// calls it first (it may throw std::bad_alloc), and the thread lists are bypassed so that no
// request is answered without it. Set and cleared on one thread, with no other taking blocks.
using RequestHook = void (*)();
void set_request_hook(RequestHook hook) noexcept;

} // namespace quorvex::block_pool
