// Optics: the reading, writing and updating engines and the constructors of optic values. The
// engines themselves live in core/src/optics; these handlers check the arguments, coerce the
// optic and keep it and the target alive while user code runs.
#include <utility>

#include "optics/optics.hpp"
#include "vm/natives/handlers.hpp"
#include "vm/natives/support.hpp"
#include "vm/natives/walks.hpp"
#include "vm/vm.hpp"

namespace quorvex {

namespace {

// Roots the arguments and the objects the coerced optic names for the rest of the call: a
// collection may run inside a predicate, a lens or the function of `over`.
struct OpticCall {
  // Adds every argument to the scope, so the target and any function argument stay rooted until
  // the handler returns and the scope ends.
  explicit OpticCall(Vm& vm, const Value* args, std::size_t argc) : scope(vm.heap) {
    scope.add(std::span<const Value>(args, argc));
  }
  // Holds the arguments and, once root_optic_kind has run, the heap objects the coerced optic
  // refers to; view_all also adds its foci here.
  RootScope scope;
};

// Allocates a heap optic object from the kind and returns it as an object value.
Value wrap(Vm& vm, OpticKind kind) {
  return Value::object(alloc_optic(vm, std::move(kind)));
}

// Coerces each argument to an optic and allocates each as its own heap optic. Each step is rooted
// as soon as it exists, so later allocations in the loop cannot reclaim earlier steps. With no
// arguments the result is a Compose with an empty step list.
NativeResult compose(Vm& vm, const Value* args, std::size_t argc, bool reversed) {
  RootScope scope(vm.heap);
  OpticKind::Compose steps;
  steps.steps.reserve(argc);
  for (std::size_t n = 0; n < argc; ++n) {
    // When reversed, arguments are taken from the end: with argc 3, n = 0 reads args[2], so the
    // steps become args[2], args[1], args[0].
    const Value arg = args[reversed ? argc - 1 - n : n];
    std::expected<OpticKind, VmError> kind = to_optic(vm, arg);
    if (!kind) return std::unexpected(std::move(kind.error()));
    const HeapKey step = alloc_optic(vm, std::move(*kind));
    scope.add(step);
    steps.steps.push_back(step);
  }
  return wrap(vm, OpticKind{std::move(steps)});
}

// A predicate argument: a heap object is held directly, a native function (and for `filtered` a
// keyword) in a new key box.
std::optional<HeapKey> predicate_handle(Vm& vm, Value arg, bool keyword_allowed) {
  // Any heap object is accepted as the predicate here without further checking.
  if (arg.is_object()) return arg.as.key;
  if (arg.is_native_fn() || (keyword_allowed && arg.is_keyword()))
    return heap_alloc(vm.heap, HeapObject(KeyBox{arg}));
  return std::nullopt;
}

} // namespace

namespace {

// Takes the optic from args[0] and the target from args[1]. The optic's objects are rooted before
// the engine runs, because the engine may call user code.
NativeResult view_body(Vm& vm, const Value* args, std::size_t argc) {
  OpticCall call(vm, args, argc);
  std::expected<OpticKind, VmError> kind = to_optic(vm, args[0]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  root_optic_kind(call.scope, *kind);
  return view_optic(vm, *kind, args[1]);
}

NativeResult view_all_body(Vm& vm, const Value* args, std::size_t argc) {
  OpticCall call(vm, args, argc);
  std::expected<OpticKind, VmError> kind = to_optic(vm, args[0]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  root_optic_kind(call.scope, *kind);
  std::expected<std::vector<Value>, VmError> foci = view_all_optic(vm, *kind, args[1]);
  if (!foci) return std::unexpected(std::move(foci.error()));
  // Roots the foci before the sequence is allocated from them; the final true makes the result a
  // vector.
  call.scope.add(std::span<const Value>(*foci));
  return alloc_seq_object(vm.heap, ValueVector::from_range(foci->begin(), foci->end()), true);
}

// Takes the optic from args[0], the target from args[1] and the function passed to the engine from
// args[2].
NativeResult over_body(Vm& vm, const Value* args, std::size_t argc) {
  OpticCall call(vm, args, argc);
  std::expected<OpticKind, VmError> kind = to_optic(vm, args[0]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  root_optic_kind(call.scope, *kind);
  return over_optic(vm, *kind, args[1], args[2]);
}

// Same order as over, but args[2] is handed to set_optic instead of a function.
NativeResult sett_body(Vm& vm, const Value* args, std::size_t argc) {
  OpticCall call(vm, args, argc);
  std::expected<OpticKind, VmError> kind = to_optic(vm, args[0]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  root_optic_kind(call.scope, *kind);
  return set_optic(vm, *kind, args[1], args[2]);
}

} // namespace

// The engines run on a fiber where their callbacks may capture the call (run_optic_builtin).
NativeResult builtin_view(Vm& vm, const Value* args, std::size_t argc) {
  return run_optic_builtin(vm, view_body, args, argc);
}

NativeResult builtin_view_all(Vm& vm, const Value* args, std::size_t argc) {
  return run_optic_builtin(vm, view_all_body, args, argc);
}

NativeResult builtin_over(Vm& vm, const Value* args, std::size_t argc) {
  return run_optic_builtin(vm, over_body, args, argc);
}

NativeResult builtin_sett(Vm& vm, const Value* args, std::size_t argc) {
  return run_optic_builtin(vm, sett_body, args, argc);
}

NativeResult builtin_compose(Vm& vm, const Value* args, std::size_t argc) {
  return compose(vm, args, argc, false);
}

// Reverses the argument order before composing; see compose.
NativeResult builtin_compose_back(Vm& vm, const Value* args, std::size_t argc) {
  return compose(vm, args, argc, true);
}

NativeResult builtin_idx(Vm& vm, const Value* args, std::size_t argc) {
  // Any integer passes, including a negative one; how it is interpreted is left to the engine.
  if (!args[0].is_int()) return type_error("_idx requires an integer");
  return wrap(vm, OpticKind{OpticKind::Index{args[0].as.integer}});
}

NativeResult builtin_filtered(Vm& vm, const Value* args, std::size_t argc) {
  std::optional<HeapKey> predicate = predicate_handle(vm, args[0], true);
  if (!predicate) return type_error("filtered requires a predicate function or keyword");
  return wrap(vm, OpticKind{OpticKind::Filtered{*predicate}});
}

NativeResult builtin_slice(Vm& vm, const Value* args, std::size_t argc) {
  // The outer empty optional means a bad type. An inner empty optional means nil, an open bound:
  // (_slice nil 3) builds Slice{open, 3}.
  auto bound = [](Value v) -> std::optional<std::optional<std::int64_t>> {
    if (v.is_nil()) return std::optional<std::int64_t>();
    if (v.is_int()) return std::optional<std::int64_t>(v.as.integer);
    return std::nullopt;
  };
  const auto start = bound(args[0]);
  if (!start) return type_error("_slice start must be integer or nil");
  const auto end = bound(args[1]);
  if (!end) return type_error("_slice end must be integer or nil");
  return wrap(vm, OpticKind{OpticKind::Slice{*start, *end}});
}

NativeResult builtin_when(Vm& vm, const Value* args, std::size_t argc) {
  // Unlike filtered, keywords are refused here.
  std::optional<HeapKey> predicate = predicate_handle(vm, args[0], false);
  if (!predicate) return type_error("_when requires a predicate function");
  return wrap(vm, OpticKind{OpticKind::When{*predicate}});
}

NativeResult builtin_first_optic(Vm& vm, const Value* args, std::size_t argc) {
  std::expected<OpticKind, VmError> kind = to_optic(vm, args[0]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // The inner optic becomes its own heap object, and First stores only its key.
  const HeapKey inner = alloc_optic(vm, std::move(*kind));
  return wrap(vm, OpticKind{OpticKind::First{inner}});
}

NativeResult builtin_lens(Vm& vm, const Value* args, std::size_t argc) {
  // Only heap objects pass; a bare native function is rejected because no box is made for it.
  if (!args[0].is_object()) return type_error("lens getter must be a function");
  if (!args[1].is_object()) return type_error("lens setter must be a function");
  return wrap(vm, OpticKind{OpticKind::Lens{args[0].as.key, args[1].as.key}});
}

NativeResult builtin_is_optic(Vm& vm, const Value* args, std::size_t argc) {
  // A keyword answers true without a heap lookup; any other value must be a heap Optic object.
  return Value::from_bool(args[0].is_keyword() || arg_as<Optic>(vm.heap, args[0]) != nullptr);
}

NativeResult builtin_xpath(Vm& vm, const Value* args, std::size_t) {
  std::expected<HeldText, VmError> text = expect_string(vm, args[0]);
  // Whatever error expect_string gives is replaced by this fixed type error.
  if (!text) return type_error("xpath requires a string");
  return xpath_compile(vm, std::string(text->view()));
}

} // namespace quorvex
