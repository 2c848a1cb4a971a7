#include "util/fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_FIBER_ASAN 1
#endif

#ifdef QV_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace quorvex {

namespace {

// As large as the main thread's usual stack: a walk on the fiber meets its depth bound where it
// would have met it on the caller's stack. Pages are only committed as they are touched.
#ifdef QV_FIBER_ASAN
constexpr std::size_t kStackBytes = std::size_t{32} << 20;
#else
constexpr std::size_t kStackBytes = std::size_t{8} << 20;
#endif

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t mapping_size() {
  return kStackBytes + page_size();
}

// Stacks given back, reused by the next fibers of the thread. A thread's cache is unmapped when
// the thread ends.
struct StackCache {
  static constexpr std::size_t kKept = 4;
  std::array<void*, kKept> stacks{};
  std::size_t count = 0;
  ~StackCache() {
    for (std::size_t i = 0; i < count; ++i)
      munmap(stacks[i], mapping_size());
  }
};

thread_local StackCache t_cache;

void* take_stack() {
  if (t_cache.count > 0) return t_cache.stacks[--t_cache.count];
  void* p = mmap(nullptr, mapping_size(), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (mprotect(p, page_size(), PROT_NONE) != 0) {
    munmap(p, mapping_size());
    return nullptr;
  }
  return p;
}

void give_back_stack(void* p) {
#ifdef QV_FIBER_ASAN
  // Frames that were unwound leave their poisoned red zones behind.
  __asan_unpoison_memory_region(static_cast<char*>(p) + page_size(), kStackBytes);
#endif
  if (t_cache.count < StackCache::kKept) {
    t_cache.stacks[t_cache.count++] = p;
    return;
  }
  munmap(p, mapping_size());
}

} // namespace

Fiber::Fiber(Entry entry, void* arg) : entry_(entry), arg_(arg) {
  stack_ = take_stack();
  if (stack_ == nullptr) return;
  if (getcontext(&fiber_ctx_) != 0) {
    give_back_stack(stack_);
    stack_ = nullptr;
    return;
  }
  fiber_ctx_.uc_stack.ss_sp = static_cast<char*>(stack_) + page_size();
  fiber_ctx_.uc_stack.ss_size = kStackBytes;
  fiber_ctx_.uc_link = &caller_ctx_;
  // makecontext passes int arguments only: the pointer goes in two halves.
  const auto self = reinterpret_cast<std::uintptr_t>(this);
  makecontext(&fiber_ctx_, reinterpret_cast<void (*)()>(&Fiber::trampoline), 2,
              static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xFFFFFFFFu));
}

Fiber::~Fiber() {
  if (stack_ == nullptr) return;
  // A fiber stopped half-way still has frames on its stack; its owner must unwind them first.
  if (started_ && !finished_) std::abort();
  give_back_stack(stack_);
}

std::uintptr_t Fiber::stack_low() const {
  return reinterpret_cast<std::uintptr_t>(stack_) + page_size();
}

std::uintptr_t Fiber::stack_high() const {
  return stack_low() + kStackBytes;
}

std::size_t Fiber::stack_size() const {
  return kStackBytes;
}

void Fiber::trampoline(unsigned hi, unsigned lo) {
  auto* self = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
#ifdef QV_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->caller_bottom_, &self->caller_size_);
#endif
  self->entry_(self->arg_);
  self->finished_ = true;
#ifdef QV_FIBER_ASAN
  // The fiber's stack dies here: no fake stack to keep.
  __sanitizer_start_switch_fiber(nullptr, self->caller_bottom_, self->caller_size_);
#endif
  // Returning resumes uc_link, the caller's context saved by the last switch_in().
}

void Fiber::switch_in() {
  if (stack_ == nullptr || finished_) std::abort();
  started_ = true;
#ifdef QV_FIBER_ASAN
  __sanitizer_start_switch_fiber(&caller_fake_, reinterpret_cast<const void*>(stack_low()),
                                 kStackBytes);
#endif
  swapcontext(&caller_ctx_, &fiber_ctx_);
#ifdef QV_FIBER_ASAN
  __sanitizer_finish_switch_fiber(caller_fake_, nullptr, nullptr);
#endif
}

void Fiber::switch_out() {
#ifdef QV_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fiber_fake_, caller_bottom_, caller_size_);
#endif
  swapcontext(&fiber_ctx_, &caller_ctx_);
#ifdef QV_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fiber_fake_, &caller_bottom_, &caller_size_);
#endif
}

} // namespace quorvex
