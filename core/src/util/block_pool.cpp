#include "util/block_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

namespace quorvex::block_pool {

namespace {

// A page knows its free blocks by a bit each rather than by a list threaded through them: a
// block given back to its page has most often left every cache by the time it is taken again,
// and a list would make taking it wait for its memory just to learn where the next one is. The
// map follows the header, sized for the page's class (a page of the smallest blocks gives up
// under 1% of them to it), so taking half a page finds its blocks without reading any of them,
// and hands them out in address order.
struct Page {
  Page* next = nullptr; // in its class's list of pages with room, or in the empty list
  Page* prev = nullptr;
  std::uint32_t live = 0;   // blocks out: in use, or in some thread's lists
  std::uint32_t blocks = 0; // blocks the page holds
  std::uint32_t size = 0;   // bytes of each
  std::uint32_t first = 0;  // where the first one starts, past the map
  std::uint32_t scan = 0;   // no word of the map below this one has a bit set
  std::uint32_t klass = 0;
  bool listed = false; // in its class's list of pages with room
  // The first page of a region only: how many of the region's pages are empty.
  std::uint32_t empty_in_region = 0;
  Page* region = nullptr; // the region's first page
};
// The free map starts here: bit i of it is set while block i is on the page (not out).
constexpr std::size_t kHeaderBytes = 64;
static_assert(sizeof(Page) <= kHeaderBytes);

std::uint64_t* free_map(Page* p) {
  return reinterpret_cast<std::uint64_t*>(reinterpret_cast<unsigned char*>(p) + kHeaderBytes);
}

// Where the blocks of a page of `n` blocks start: past the header and a map of n bits.
constexpr std::size_t first_block(std::size_t n) {
  return kHeaderBytes + ((n + 63) / 64 * 8 + kGrain - 1) / kGrain * kGrain;
}

// The most blocks of class k a page holds beside their map.
constexpr std::uint32_t blocks_in_page(unsigned k) {
  const std::size_t size = class_bytes(k);
  std::size_t n = (kPageBytes - kHeaderBytes) / size;
  while (first_block(n) + n * size > kPageBytes)
    --n;
  return static_cast<std::uint32_t>(n);
}
static_assert(blocks_in_page(0) == 4060 && blocks_in_page(kClasses - 1) == 63);

// Pages come kPagesPerRegion at a time in one aligned allocation: an allocation aligned to its
// own size costs malloc about twice that size in address space, and a page at a time would map
// twice what it holds.
constexpr std::size_t kPagesPerRegion = 16;
constexpr std::size_t kRegionBytes = kPageBytes * kPagesPerRegion;

Page* page_of(const void* block) {
  return reinterpret_cast<Page*>(reinterpret_cast<std::uintptr_t>(block) & ~(kPageBytes - 1));
}

// The part every thread shares. Never destroyed: blocks may still come back while the process's
// static objects are destroyed.
struct Shared {
  std::mutex lock;
  Page* with_room[kClasses] = {};
  // Empty pages of every region, doubly linked.
  Page* empty = nullptr;
  std::size_t pages_in_use = 0;
  std::size_t regions = 0;
  // Regions wholly empty, kept for the next page needed: at most one.
  std::size_t spare_regions = 0;
};

// A child of fork() has only the thread that forked: had another held the lock at that moment,
// the child's first block from the pages would wait for it forever. The lock is taken around the
// fork, so both sides start with it free and the pages as one thread left them.
Shared* g_shared = nullptr;

void lock_before_fork() noexcept {
  g_shared->lock.lock();
}
void unlock_after_fork() noexcept {
  g_shared->lock.unlock();
}

Shared& shared() {
  alignas(Shared) static unsigned char storage[sizeof(Shared)];
  static Shared* s = [] {
    g_shared = ::new (static_cast<void*>(storage)) Shared;
    // Fails only without memory for the entry: forking then stays as unsafe as it was.
    static_cast<void>(pthread_atfork(&lock_before_fork, &unlock_after_fork, &unlock_after_fork));
    return g_shared;
  }();
  return *s;
}

void link(Shared& s, Page* p) {
  p->prev = nullptr;
  p->next = s.with_room[p->klass];
  if (p->next != nullptr) p->next->prev = p;
  s.with_room[p->klass] = p;
  p->listed = true;
}

void unlink(Shared& s, Page* p) {
  if (p->prev != nullptr) {
    p->prev->next = p->next;
  } else {
    s.with_room[p->klass] = p->next;
  }
  if (p->next != nullptr) p->next->prev = p->prev;
  p->next = p->prev = nullptr;
  p->listed = false;
}

void push_empty(Shared& s, Page* p) {
  p->prev = nullptr;
  p->next = s.empty;
  if (p->next != nullptr) p->next->prev = p;
  s.empty = p;
}

void pop_empty(Shared& s, Page* p) {
  if (p->prev != nullptr) {
    p->prev->next = p->next;
  } else {
    s.empty = p->next;
  }
  if (p->next != nullptr) p->next->prev = p->prev;
  p->next = p->prev = nullptr;
}

void delete_region(Shared& s, Page* region) noexcept {
  for (std::size_t i = 0; i < kPagesPerRegion; ++i) {
    Page* p = reinterpret_cast<Page*>(reinterpret_cast<unsigned char*>(region) + i * kPageBytes);
    pop_empty(s, p);
    p->~Page();
  }
  --s.regions;
  ::operator delete(static_cast<void*>(region), std::align_val_t{kPageBytes});
}

// A page whose last block came back. A region left wholly empty goes back to operator delete,
// unless no other is kept.
void retire(Shared& s, Page* p) noexcept {
  --s.pages_in_use;
  push_empty(s, p);
  Page* region = p->region;
  if (++region->empty_in_region < kPagesPerRegion) return;
  if (s.spare_regions == 0) {
    ++s.spare_regions;
    return;
  }
  delete_region(s, region);
}

Page* new_page(Shared& s, unsigned k) {
  Page* p = s.empty;
  if (p == nullptr) {
    void* raw = ::operator new(kRegionBytes, std::align_val_t{kPageBytes});
    auto* base = static_cast<unsigned char*>(raw);
    for (std::size_t i = kPagesPerRegion; i-- > 0;) {
      Page* page = ::new (static_cast<void*>(base + i * kPageBytes)) Page;
      page->region = reinterpret_cast<Page*>(base);
      push_empty(s, page);
    }
    reinterpret_cast<Page*>(base)->empty_in_region = kPagesPerRegion;
    ++s.regions;
    p = s.empty;
  }
  pop_empty(s, p);
  Page* region = p->region;
  if (region->empty_in_region-- == kPagesPerRegion && s.spare_regions > 0) --s.spare_regions;
  const std::uint32_t in_region = region->empty_in_region;
  *p = Page{};
  p->region = region;
  if (p == region) p->empty_in_region = in_region;
  p->klass = k;
  p->size = static_cast<std::uint32_t>(class_bytes(k));
  p->blocks = blocks_in_page(k);
  p->first = static_cast<std::uint32_t>(first_block(p->blocks));
  // Every block free: whole words, then the part of the last one.
  std::uint64_t* map = free_map(p);
  const std::uint32_t full = p->blocks / 64;
  std::fill_n(map, full, ~std::uint64_t{0});
  if (p->blocks % 64 != 0) map[full] = (std::uint64_t{1} << (p->blocks % 64)) - 1;
  ++s.pages_in_use;
  link(s, p);
  return p;
}

// Hands out up to `want` blocks of class k as a chain in `out`, in address order page by page;
// answers how many. Throws std::bad_alloc only when it could hand out none.
std::uint32_t take(unsigned k, std::uint32_t want, FreeBlock*& out) {
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.lock);
  FreeBlock* chain = nullptr;
  FreeBlock** tail = &chain;
  std::uint32_t got = 0;
  while (got < want) {
    Page* p = s.with_room[k];
    if (p == nullptr) {
      try {
        p = new_page(s, k);
      } catch (const std::bad_alloc&) {
        if (got != 0) break;
        throw;
      }
    }
    unsigned char* const base = reinterpret_cast<unsigned char*>(p) + p->first;
    std::uint64_t* const map = free_map(p);
    std::uint32_t w = p->scan;
    // A listed page has a free block, so the scan ends before the map does.
    while (got < want && p->live < p->blocks) {
      std::uint64_t bits = map[w];
      while (bits != 0 && got < want) {
        const unsigned bit = static_cast<unsigned>(std::countr_zero(bits));
        bits &= bits - 1;
        auto* b = reinterpret_cast<FreeBlock*>(base + (std::size_t{w} * 64 + bit) * p->size);
        *tail = b;
        tail = &b->next;
        ++got;
        ++p->live;
      }
      map[w] = bits;
      if (bits == 0) ++w;
    }
    p->scan = w;
    if (p->live == p->blocks) unlink(s, p);
  }
  *tail = nullptr;
  out = chain;
  return got;
}

// Puts a chain of blocks back on their pages; the caller holds the lock.
void give_back_locked(Shared& s, FreeBlock* chain) noexcept {
  while (chain != nullptr) {
    FreeBlock* b = chain;
    chain = b->next;
    Page* p = page_of(b);
    const std::uint32_t i = static_cast<std::uint32_t>(
        (reinterpret_cast<unsigned char*>(b) - reinterpret_cast<unsigned char*>(p) - p->first) /
        p->size);
    free_map(p)[i / 64] |= std::uint64_t{1} << (i % 64);
    if (i / 64 < p->scan) p->scan = i / 64;
    if (--p->live == 0) {
      if (p->listed) unlink(s, p);
      retire(s, p);
    } else if (!p->listed) {
      link(s, p);
    }
  }
}

void give_back(FreeBlock* chain) noexcept {
  if (chain == nullptr) return;
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.lock);
  give_back_locked(s, chain);
}

// Every list of the thread's, back to the pages.
void flush(ThreadCache& c) noexcept {
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.lock);
  give_back_locked(s, c.spill);
  c.spill = nullptr;
  c.spilled = 0;
  for (unsigned k = 0; k < kClasses; ++k) {
    give_back_locked(s, c.head[k]);
    c.head[k] = nullptr;
  }
  c.bytes = 0;
}

// Blocks freed beyond a thread's limit go back to their pages this many at a time.
constexpr std::uint32_t kSpillBatch = 64;

[[gnu::tls_model("initial-exec")]] thread_local bool tls_ended = false;

std::atomic<RequestHook> request_hook{nullptr};

// Gives the thread's lists back when it ends.
struct ThreadEnd {
  ~ThreadEnd() {
    if (ThreadCache* c = tls_cache) {
      flush(*c);
      tls_cache = nullptr;
      c->~ThreadCache();
      std::free(c);
    }
    tls_ended = true;
  }
};

// The thread's lists, made on first need; null once the thread has ended or when there is no
// memory for them (the blocks then go to and come from the pages directly).
ThreadCache* cache() {
  if (ThreadCache* c = tls_cache) return c;
  if (tls_ended || request_hook.load(std::memory_order_relaxed) != nullptr) return nullptr;
  void* raw = std::malloc(sizeof(ThreadCache));
  if (raw == nullptr) return nullptr;
  thread_local ThreadEnd at_end;
  static_cast<void>(at_end);
  tls_cache = ::new (raw) ThreadCache;
  return tls_cache;
}

void release_empty_regions() noexcept {
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.lock);
  Page* p = s.empty;
  while (p != nullptr) {
    Page* region = p->region;
    if (region->empty_in_region < kPagesPerRegion) {
      p = p->next;
      continue;
    }
    delete_region(s, region);
    p = s.empty; // the list lost several pages; start over (regions are few)
  }
  s.spare_regions = 0;
}

} // namespace

void* allocate_slow(unsigned k) {
  if (RequestHook hook = request_hook.load(std::memory_order_relaxed)) hook();
  ThreadCache* c = cache();
  const std::uint32_t want = c != nullptr ? refill_count(k) : 1;
  FreeBlock* chain = nullptr;
  std::uint32_t got;
  try {
    got = take(k, want, chain);
  } catch (const std::bad_alloc&) {
    // What this thread and the pool hold unused goes back before the request is refused.
    trim();
    got = take(k, want, chain);
  }
  FreeBlock* answer = chain;
  if (got > 1) {
    // Only with a cache: without one a single block was asked for.
    FreeBlock* rest = chain->next;
    FreeBlock* last = rest;
    while (last->next != nullptr)
      last = last->next;
    last->next = c->head[k];
    c->head[k] = rest;
    c->bytes += (got - 1) * class_bytes(k);
  }
  return answer;
}

void release_slow(void* p, unsigned k) noexcept {
  FreeBlock* b = static_cast<FreeBlock*>(p);
  ThreadCache* c = cache();
  if (c == nullptr) {
    b->next = nullptr;
    give_back(b);
    return;
  }
  if (c->bytes >= c->limit) {
    // The lists stay as they are: cutting one in two would walk through blocks freed long ago,
    // waiting on memory at each. The block just freed is at hand, and so are its batch.
    b->next = c->spill;
    c->spill = b;
    if (++c->spilled == kSpillBatch) {
      give_back(std::exchange(c->spill, nullptr));
      c->spilled = 0;
    }
    return;
  }
  b->next = c->head[k];
  c->head[k] = b;
  c->bytes += class_bytes(k);
}

void settle(std::size_t held) noexcept {
  ThreadCache* c = tls_cache;
  if (c == nullptr) return;
  c->limit = held > kMinKept ? held : kMinKept;
  if (c->bytes > c->limit) flush(*c);
}

void trim() noexcept {
  if (ThreadCache* c = tls_cache) flush(*c);
  release_empty_regions();
}

void set_request_hook(RequestHook hook) noexcept {
  request_hook.store(hook, std::memory_order_relaxed);
  // Without lists of its own the thread takes every block through allocate_slow.
  if (ThreadCache* c = tls_cache) {
    flush(*c);
    tls_cache = nullptr;
    c->~ThreadCache();
    std::free(c);
  }
}

std::uint32_t blocks_per_page(std::size_t bytes) noexcept {
  return blocks_in_page(class_of(bytes));
}

std::size_t pages_held() noexcept {
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.pages_in_use;
}

std::size_t regions_held() noexcept {
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.regions;
}

} // namespace quorvex::block_pool
