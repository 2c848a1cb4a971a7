#include "util/block_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace quorvex::block_pool {

namespace {

// Blocks start this far into their page, past the header.
constexpr std::uint32_t kHeaderBytes = 64;

struct Page {
  FreeBlock* free = nullptr; // blocks given back to this page
  Page* next = nullptr;      // in its class's list of pages with room, or in the empty list
  Page* prev = nullptr;
  std::uint32_t live = 0; // blocks out: in use, or in some thread's lists
  std::uint32_t bump = kHeaderBytes; // the first block never handed out
  std::uint32_t klass = 0;
  bool listed = false; // in its class's list of pages with room
  // The first page of a region only: how many of the region's pages are empty.
  std::uint32_t empty_in_region = 0;
  Page* region = nullptr; // the region's first page
};
static_assert(sizeof(Page) <= kHeaderBytes);
static_assert(kHeaderBytes % kGrain == 0);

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
  ++s.pages_in_use;
  link(s, p);
  return p;
}

// Hands out up to `want` blocks of class k as a chain in `out`; answers how many. Throws
// std::bad_alloc only when it could hand out none.
std::uint32_t take(unsigned k, std::uint32_t want, FreeBlock*& out) {
  Shared& s = shared();
  const std::uint32_t size = static_cast<std::uint32_t>(class_bytes(k));
  std::lock_guard<std::mutex> guard(s.lock);
  FreeBlock* chain = nullptr;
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
    while (got < want) {
      FreeBlock* b;
      if (p->free != nullptr) {
        b = p->free;
        p->free = b->next;
      } else if (p->bump + size <= kPageBytes) {
        b = reinterpret_cast<FreeBlock*>(reinterpret_cast<unsigned char*>(p) + p->bump);
        p->bump += size;
      } else {
        break;
      }
      b->next = chain;
      chain = b;
      ++got;
      ++p->live;
    }
    if (p->free == nullptr && p->bump + size > kPageBytes) unlink(s, p);
  }
  out = chain;
  return got;
}

// Puts a chain of blocks back on their pages; the caller holds the lock.
void give_back_locked(Shared& s, FreeBlock* chain) noexcept {
  while (chain != nullptr) {
    FreeBlock* b = chain;
    chain = b->next;
    Page* p = page_of(b);
    b->next = p->free;
    p->free = b;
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
  for (unsigned k = 0; k < kClasses; ++k) {
    give_back_locked(s, c.head[k]);
    c.head[k] = nullptr;
    c.count[k] = 0;
  }
  c.bytes = 0;
}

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
    c->count[k] += got - 1;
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
  if (c->bytes >= c->limit && c->count[k] != 0) {
    // Half of the list goes back with this block, so the next frees find room again.
    const std::uint32_t n = (c->count[k] + 1) / 2;
    FreeBlock* chain = c->head[k];
    FreeBlock* last = chain;
    for (std::uint32_t i = 1; i < n; ++i)
      last = last->next;
    c->head[k] = last->next;
    c->count[k] -= n;
    c->bytes -= n * class_bytes(k);
    b->next = chain;
    last->next = nullptr;
    give_back(b);
    return;
  }
  b->next = c->head[k];
  c->head[k] = b;
  ++c->count[k];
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
