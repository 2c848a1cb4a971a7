// The table itself: the builtin list with its handlers.
#include "vm/natives/builtin_table.hpp"

#include <array>
#include <cstddef>
#include <expected>

#include "vm/natives/handlers.hpp"
#include "vm/natives/support.hpp"

namespace quorvex {

namespace {

// Each QV_BUILTIN line of the list expands to one row, in the list's order, so a row's position is
// its index.
const Builtin ROWS[] = {
#define QV_BUILTIN(index, name, arity, handler, doc) {name, doc, builtin_arity::arity, handler},
#include "builtins/builtin_list.def"
#undef QV_BUILTIN
};

static_assert(std::size(ROWS) == BUILTIN_COUNT);

constexpr auto make_fast_entries() {
  std::array<FastEntry, BUILTIN_COUNT> entries{};
// Emptied here so only the QV_FAST lines expand; rows without one keep the default entry, whose
// null function means no fast entry.
#define QV_BUILTIN(index, name, arity, handler, doc)
#define QV_FAST(index, arity, entry, kind)                                                         \
  entries[index] = FastEntry{entry, builtin_arity::arity.min, builtin_arity::arity.max,            \
                             builtin_fast_kind::kind};
#include "builtins/builtin_list.def"
#undef QV_FAST
#undef QV_BUILTIN
  return entries;
}

} // namespace

// constinit makes this constant initialisation, so the table is filled before any dynamic
// initialiser could read it.
constinit const std::array<FastEntry, BUILTIN_COUNT> FAST_ENTRIES = make_fast_entries();

std::span<const Builtin, BUILTIN_COUNT> builtin_rows() {
  return std::span(ROWS);
}

std::vector<Builtin> builtin_table() {
  return std::vector<Builtin>(std::begin(ROWS), std::end(ROWS));
}

NativeResult call_builtin_row(Vm& vm, const Builtin& row, const Value* args, std::size_t argc) {
  // A refused count fails with the row's minimum reported, so a handler only runs with a count its
  // arity accepts.
  if (!row.arity.accepts(argc)) return arity_error(row.arity.min, argc);
  return row.handler(vm, args, argc);
}

} // namespace quorvex
