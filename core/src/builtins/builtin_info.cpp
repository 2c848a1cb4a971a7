/*
 * Expands the builtin list into compile-time tables: the named rows, their index column, and every
 * line including the fast entries, in list order. Static assertions over these tables make the
 * build fail when the list gets out of shape: gaps or misordered indices, repeated names, reversed
 * arities, fixed indices naming other rows, or a fast entry misplaced or wider than its row. A
 * name-sorted permutation of the row indices, also built at compile time, lets find_builtin_index
 * binary-search names, while builtin_infos hands out the rows in index order.
 */
#include "builtins/builtin_info.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace quorvex {
namespace {

// Only QV_BUILTIN lines land here, so a row's position equals its index only once
// rows_are_in_index_order holds.
constexpr BuiltinInfo ROWS[] = {
#define QV_BUILTIN(index, name, arity, handler, doc) {name, doc, builtin_arity::arity},
#include "builtins/builtin_list.def"
#undef QV_BUILTIN
};

constexpr std::uint16_t LISTED_INDEX[] = {
#define QV_BUILTIN(index, name, arity, handler, doc) index,
#include "builtins/builtin_list.def"
#undef QV_BUILTIN
};

// The list in its order, a fast entry as the index it names after the row it follows.
struct ListLine {
  bool fast;
  std::uint16_t index;
  Arity arity;
};

// Fast entries carry no name, so this table keeps the list's order: that order is what ties each
// fast entry to the row before it.
constexpr ListLine LINES[] = {
#define QV_BUILTIN(index, name, arity, handler, doc) {false, index, builtin_arity::arity},
#define QV_FAST(index, arity, entry, kind) {true, index, builtin_arity::arity},
#include "builtins/builtin_list.def"
#undef QV_FAST
#undef QV_BUILTIN
};

// Each fast entry follows its own row, at most one per row, and takes only counts the row accepts
// and at least one argument: the machine then never needs the row's arity test before it.
constexpr bool fast_entries_follow_their_rows() {
  for (std::size_t i = 0; i < std::size(LINES); ++i) {
    if (!LINES[i].fast) continue;
    if (i == 0 || LINES[i - 1].fast || LINES[i - 1].index != LINES[i].index) return false;
    const Arity fast = LINES[i].arity;
    const Arity row = LINES[i - 1].arity;
    if (fast.min == 0 || fast.min > fast.max || fast.max == Arity::UNBOUNDED) return false;
    // For example, a fast entry of between(1, 2) passes under a row of at_least(1), but fails
    // under exactly(2), which refuses 1.
    if (!row.accepts(fast.min) || !row.accepts(fast.max)) return false;
  }
  return true;
}

static_assert(fast_entries_follow_their_rows(),
              "a QV_FAST line follows the row of its index and takes a bounded part of its arity");

constexpr bool rows_are_in_index_order() {
  for (std::size_t i = 0; i < std::size(LISTED_INDEX); ++i) {
    // A row listed third whose index column says 4 fails here, as does any gap in the numbering.
    if (LISTED_INDEX[i] != i) return false;
  }
  return true;
}

constexpr bool names_are_distinct() {
  for (std::size_t i = 0; i < std::size(ROWS); ++i) {
    for (std::size_t j = i + 1; j < std::size(ROWS); ++j) {
      // Pairwise over all rows at compile time: 162 rows give 13,041 comparisons.
      if (ROWS[i].name == ROWS[j].name) return false;
    }
  }
  return true;
}

constexpr bool arities_are_ordered() {
  for (const BuiltinInfo& row : ROWS) {
    if (row.arity.min > row.arity.max) return false;
  }
  return true;
}

constexpr bool row_is(std::uint16_t index, std::string_view name) {
  return ROWS[index].name == name;
}

static_assert(std::size(ROWS) == BUILTIN_COUNT);
static_assert(rows_are_in_index_order(), "a row's index column must equal its position");
static_assert(names_are_distinct());
static_assert(arities_are_ordered());
static_assert(row_is(BUILTIN_NTH, "nth") && row_is(BUILTIN_GET, "get") &&
              row_is(BUILTIN_SWAP, "swap!") &&
              row_is(BUILTIN_XPATH, "xpath") && row_is(BUILTIN_DROP, "drop") &&
              row_is(BUILTIN_SUBVEC, "__subvec") && row_is(BUILTIN_THROW_ARITY, "__throw-arity") &&
              row_is(BUILTIN_MAKE_EFFECT, "__make_effect__") &&
              row_is(BUILTIN_ASSERT_FAILED, "assert-failed") && row_is(BUILTIN_CONCAT, "concat") &&
              row_is(BUILTIN_VEC, "vec") && row_is(BUILTIN_NANO_TIME, "nano-time"));

// Row indices ordered by name, computed at compile time, for binary search.
constexpr auto ROWS_BY_NAME = [] {
  std::array<std::uint16_t, BUILTIN_COUNT> order{};
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<std::uint16_t>(i);
  // Names are distinct, so this order is total and each name has at most one place in it.
  std::sort(order.begin(), order.end(),
            [](std::uint16_t a, std::uint16_t b) { return ROWS[a].name < ROWS[b].name; });
  return order;
}();

} // namespace

std::span<const BuiltinInfo, BUILTIN_COUNT> builtin_infos() {
  return std::span(ROWS);
}

std::optional<std::uint16_t> find_builtin_index(std::string_view name) {
  const auto end = ROWS_BY_NAME.end();
  const auto it =
      std::lower_bound(ROWS_BY_NAME.begin(), end, name,
                       [](std::uint16_t row, std::string_view n) { return ROWS[row].name < n; });
  // A missing name makes lower_bound stop at the next larger name or at the end, so the equality
  // test is needed to reject it.
  if (it == end || ROWS[*it].name != name) return std::nullopt;
  return *it;
}

} // namespace quorvex
