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

#if defined(__x86_64__)
// The switch saves the callee-saved registers and the floating-point control words on the stack
// it leaves, stores that stack pointer in *from and continues on the stack *to points at, where
// the other side's registers were saved the same way. A signal mask is not part of a fiber's
// state here: swapcontext would make two system calls per switch to keep one.
extern "C" void qv_fiber_switch(void** from, void* to);
// A fresh stack "returns" into qv_fiber_start, which calls r13(r12) and never returns.
extern "C" void qv_fiber_start();
asm(R"(
  .text
  .globl qv_fiber_switch
  .hidden qv_fiber_switch
  .type qv_fiber_switch, @function
qv_fiber_switch:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size qv_fiber_switch, .-qv_fiber_switch

  .globl qv_fiber_start
  .hidden qv_fiber_start
  .type qv_fiber_start, @function
qv_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  callq *%r13
  ud2
  .cfi_endproc
  .size qv_fiber_start, .-qv_fiber_start
)");
#endif

} // namespace

Fiber::Fiber(Entry entry, void* arg) : entry_(entry), arg_(arg) {
  stack_ = take_stack();
  if (stack_ == nullptr) return;
#if defined(__x86_64__)
  // The registers qv_fiber_switch pops, the control words first, then the address its `ret`
  // takes; qv_fiber_start then calls run(this) on a 16-byte aligned stack.
  auto* top = reinterpret_cast<std::uint64_t*>(stack_high() & ~std::uintptr_t{15});
  std::uint64_t* sp = top - 3 - 7;
  std::uint32_t control = 0;
  asm volatile("stmxcsr %0" : "=m"(control));
  std::uint16_t x87 = 0;
  asm volatile("fnstcw %0" : "=m"(x87));
  sp[0] = static_cast<std::uint64_t>(control) | (static_cast<std::uint64_t>(x87) << 32);
  sp[1] = 0;                                             // r15
  sp[2] = 0;                                             // r14
  sp[3] = reinterpret_cast<std::uint64_t>(&Fiber::run);  // r13
  sp[4] = reinterpret_cast<std::uint64_t>(this);         // r12
  sp[5] = 0;                                             // rbx
  sp[6] = 0;                                             // rbp
  sp[7] = reinterpret_cast<std::uint64_t>(&qv_fiber_start);
  fiber_sp_ = sp;
#else
  if (getcontext(&fiber_ctx_) != 0) {
    give_back_stack(stack_);
    stack_ = nullptr;
    return;
  }
  fiber_ctx_.uc_stack.ss_sp = static_cast<char*>(stack_) + page_size();
  fiber_ctx_.uc_stack.ss_size = kStackBytes;
  fiber_ctx_.uc_link = nullptr;
  // makecontext passes int arguments only: the pointer goes in two halves.
  const auto self = reinterpret_cast<std::uintptr_t>(this);
  makecontext(&fiber_ctx_, reinterpret_cast<void (*)()>(&Fiber::trampoline), 2,
              static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xFFFFFFFFu));
#endif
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

#if !defined(__x86_64__)
void Fiber::trampoline(unsigned hi, unsigned lo) {
  run(reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo));
}
#endif

void Fiber::run(Fiber* self) {
#ifdef QV_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->caller_bottom_, &self->caller_size_);
#endif
  self->entry_(self->arg_);
  self->finished_ = true;
#ifdef QV_FIBER_ASAN
  // The fiber's stack dies here: no fake stack to keep.
  __sanitizer_start_switch_fiber(nullptr, self->caller_bottom_, self->caller_size_);
#endif
  // Never switched into again: the switch does not come back.
  self->jump_to_caller();
  std::abort();
}

void Fiber::jump_to_fiber() {
#if defined(__x86_64__)
  qv_fiber_switch(&caller_sp_, fiber_sp_);
#else
  swapcontext(&caller_ctx_, &fiber_ctx_);
#endif
}

void Fiber::jump_to_caller() {
#if defined(__x86_64__)
  qv_fiber_switch(&fiber_sp_, caller_sp_);
#else
  swapcontext(&fiber_ctx_, &caller_ctx_);
#endif
}

void Fiber::switch_in() {
  if (stack_ == nullptr || finished_) std::abort();
  started_ = true;
#ifdef QV_FIBER_ASAN
  __sanitizer_start_switch_fiber(&caller_fake_, reinterpret_cast<const void*>(stack_low()),
                                 kStackBytes);
#endif
  jump_to_fiber();
#ifdef QV_FIBER_ASAN
  __sanitizer_finish_switch_fiber(caller_fake_, nullptr, nullptr);
#endif
}

void Fiber::switch_out() {
#ifdef QV_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fiber_fake_, caller_bottom_, caller_size_);
#endif
  jump_to_caller();
#ifdef QV_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fiber_fake_, &caller_bottom_, &caller_size_);
#endif
}

} // namespace quorvex
