// The machine's builtin table: each row of the builtin list (builtins/builtin_list.def) with its
// handler. The rows, their order and their names are described in builtins/builtin_info.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "builtins/builtin_info.hpp"
#include "value/value.hpp"
#include "value/vm_error.hpp"

namespace quorvex {

struct Vm;

// A handler gets the machine and the argument values, whose count the row's arity already
// accepted. The arguments are a copy that is no longer on the value stack, so the handler may
// push, allocate or call back without invalidating them.
// No collection runs while a handler is in progress, except inside a callback it makes
// (call_value_from_native): the arguments are rooted for the whole call, and a handler that calls
// back roots what else it holds across the callback in a RootScope. The slot table may grow at
// any allocation, so a pointer into it must not be held across one.
using BuiltinFn = NativeResult (*)(Vm& vm, const Value* args, std::size_t argc);

struct Builtin {
  std::string_view name;
  std::string_view doc;
  Arity arity;
  BuiltinFn handler;
};

// The rows in index order, static storage; the dispatcher indexes this directly.
std::span<const Builtin, BUILTIN_COUNT> builtin_rows();

// A fresh copy of the rows, for the machine to own as its table.
std::vector<Builtin> builtin_table();

// A row's fast entry (the QV_FAST lines of the list): given `argc` arguments, a count the entry
// takes, where they lie on the value stack, it answers true with the builtin's value in `out`, or
// false having changed nothing, and then the row's handler runs as usual. It never fails and
// never calls back. A Reads entry allocates nothing, so it may run with the machine's stack top
// stale; an Allocates or Writes entry runs as a handler does (run_fast_allocating in the
// machine), with collection held off and its arguments still on the stack, which roots them. A
// Writes entry stores into its atom only once nothing can make it decline any more.
using FastEntryFn = bool (*)(Vm& vm, const Value* args, std::size_t argc, Value& out);

struct FastEntry {
  FastEntryFn entry = nullptr; // none: the row has no fast entry
  std::uint16_t min = 0;
  std::uint16_t max = 0;
  FastEntryKind kind = FastEntryKind::Reads;

  bool takes(std::uint32_t argc) const {
    return argc - min <= static_cast<std::uint32_t>(max - min);
  }
};

// The fast entries by row index, static storage.
extern const std::array<FastEntry, BUILTIN_COUNT> FAST_ENTRIES;

// Runs row `index` (below BUILTIN_COUNT) after checking the argument count against its arity.
NativeResult call_builtin_row(Vm& vm, const Builtin& row, const Value* args, std::size_t argc);

} // namespace quorvex
