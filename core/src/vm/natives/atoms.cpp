// Atoms, the language's only mutable cells. `swap!` runs a function of the program between
// reading the cell and writing it back, so it keeps the atom and everything it passes alive
// across the call and looks the atom up again afterwards: the callback may allocate, and the
// slot table may grow or (should a collection run) the key go stale.
#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "util/internal_error.hpp"
#include "value/heap.hpp"
#include "vm/natives/handlers.hpp"
#include "vm/natives/support.hpp"
#include "vm/natives/walks.hpp"
#include "vm/vm.hpp"

namespace quorvex {

NativeResult builtin_atom(Vm& vm, const Value* args, std::size_t argc) {
  const Value initial = argc == 0 ? Value::nil() : args[0];
  return Value::object(heap_alloc(vm.heap, HeapObject(Atom{initial})));
}

NativeResult builtin_deref(Vm& vm, const Value* args, std::size_t) {
  const Atom* atom = arg_as<Atom>(vm.heap, args[0]);
  if (atom == nullptr) return type_error("deref requires an atom");
  return atom->value;
}

NativeResult builtin_reset(Vm& vm, const Value* args, std::size_t) {
  Atom* atom = args[0].is_object() ? heap_get_mut_as<Atom>(vm.heap, args[0].as.key) : nullptr;
  if (atom == nullptr) return type_error("reset! requires an atom");
  ++vm.native_effects;
  atom->value = args[1];
  return args[1];
}

// (swap! a f x1 ... xk) stores (f @a x1 ... xk). No retry: when f itself changes the atom, its
// result overwrites that change.
NativeResult builtin_swap(Vm& vm, const Value* args, std::size_t argc) {
  const Atom* atom = arg_as<Atom>(vm.heap, args[0]);
  if (atom == nullptr) return type_error("swap! expects an atom");
  const HeapKey key = args[0].as.key;

  // f's arguments: the atom's value, then the extra ones. A swap! passes none or a few, held here
  // without an allocation of their own (one per call was a tenth of a swap!), in the slots they
  // need alone (making all six cost as much as the rest of the set-up).
  constexpr std::size_t kInlineArgs = 6;
  union Few {
    Few() {}
    Value v[kInlineArgs];
  } few;
  std::vector<Value> many;
  std::span<const Value> call_args;
  if (argc - 1 <= kInlineArgs) {
    std::construct_at(few.v, atom->value);
    std::uninitialized_copy(args + 2, args + argc, few.v + 1);
    call_args = std::span<const Value>(few.v, argc - 1);
  } else {
    many.reserve(argc - 1);
    many.push_back(atom->value);
    many.insert(many.end(), args + 2, args + argc);
    call_args = many;
  }

  const bool walks = can_start_walk(vm, args, args[1]);
  if (walks) {
    // The store waits in a walk frame for f's answer: slot 3 holds the atom.
    std::array<Value, kWalkSlots> slots{};
    slots[0] = Value::from_int(static_cast<std::int64_t>(WalkKind::Swap));
    slots[1] = args[1];
    slots[3] = args[0];
    // The walk makes room for f's arguments too, before anything changes.
    std::expected<void, VmError> started = start_walk(vm, slots, call_args.size());
    if (!started) return std::unexpected(std::move(started.error()));
    // Its one call is made here, so the frame already waits for the answer.
    vm.stack[vm.frames.back().base + 2] = Value::from_int(1);
    if (args[1].tag == Tag::Object) {
      std::expected<void, VmError> called = call_in_place_of_native(vm, args[1].as.key, call_args);
      if (!called) return std::unexpected(std::move(called.error()));
      return Value::nil();
    }
  }
  RootScope roots(vm.heap);
  roots.add(args[0]);
  roots.add(args[1]);
  roots.add(call_args);

  std::optional<NativeResult> above;
  if (walks) {
    // A builtin as f that walks its own callbacks does so above the store's frame, as a closure
    // would run there.
    above = call_builtin_above_walk(vm, args, args[1], call_args);
    if (!above) return Value::nil();
  }
  NativeResult result = walks ? std::move(*above) : call_value_from_native(vm, args[1], call_args);
  if (!result) return result;
  Atom* after = heap_get_mut_as<Atom>(vm.heap, key);
  if (after == nullptr) return type_error("atom was collected during swap!");
  ++vm.native_effects;
  after->value = *result;
  return result;
}

std::expected<WalkAnswer, VmError> swap_walk_step(Vm& vm, std::span<Value, kWalkSlots> slots,
                                                  const Value* answer) {
  if (answer == nullptr) throw InternalError("swap! walks only after its call");
  Atom* after = heap_get_mut_as<Atom>(vm.heap, slots[3].as.key);
  if (after == nullptr) return type_error("atom was collected during swap!");
  after->value = *answer;
  return WalkAnswer{true, 0, *answer};
}

} // namespace quorvex
