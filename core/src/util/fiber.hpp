// A second native stack for code that must stop in the middle of a deep C++ recursion and go on
// later: the fiber runs its entry on a stack of its own, and each switch_out() returns control to
// whoever last called switch_in(), which later switches in again to continue right after that
// switch_out(). Only one thread ever switches a fiber; a fiber is never switched into while it
// runs.
//
// Stacks are mapped with a guard page below them, so that an overflow faults instead of writing
// into the neighbouring memory, and are kept in a small per-thread cache: a fiber per call of an
// engine would otherwise map and unmap a stack each time.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace quorvex {

class Fiber {
public:
  using Entry = void (*)(void* arg);

  // Nothing runs until the first switch_in().
  Fiber(Entry entry, void* arg);
  // The fiber must have returned from its entry, or never have been switched into: frames left
  // on its stack would never run their destructors.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the fiber until it switches out or its entry returns. Not from inside the fiber itself.
  void switch_in();
  // From inside the fiber: back to the caller of switch_in().
  void switch_out();

  bool started() const { return started_; }
  bool finished() const { return finished_; }
  // The usable stack: [low, high).
  std::uintptr_t stack_low() const;
  std::uintptr_t stack_high() const;
  std::size_t stack_size() const;

  // Whether fibers can be made on this system (a stack could be mapped).
  bool valid() const { return stack_ != nullptr; }

private:
  static void run(Fiber* self);
  void jump_to_fiber();
  void jump_to_caller();

  Entry entry_;
  void* arg_;
  void* stack_ = nullptr; // the mapping, guard page first
#if defined(__x86_64__)
  // The stack pointers a switch saved, each pointing at the registers the other side keeps.
  void* fiber_sp_ = nullptr;
  void* caller_sp_ = nullptr;
#else
  static void trampoline(unsigned hi, unsigned lo);
  ucontext_t fiber_ctx_{};
  ucontext_t caller_ctx_{};
#endif
  // The caller's stack as the address sanitizer knows it, and its fake stack, across a switch.
  const void* caller_bottom_ = nullptr;
  std::size_t caller_size_ = 0;
  void* caller_fake_ = nullptr;
  void* fiber_fake_ = nullptr;
  bool started_ = false;
  bool finished_ = false;
};

} // namespace quorvex
