// Maps and sets of the language across their two representations: small ones flat, larger ones
// a trie (collections/champ.hpp). Nothing a program can see may tell them apart: key identity,
// language equality, structural hashing, hash-consing, printing, tracing by the collector.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_roots.hpp"
#include "util/interner.hpp"
#include "value/equality.hpp"
#include "value/hash_cons.hpp"
#include "value/keys.hpp"
#include "value/printer.hpp"
#include "value/strings.hpp"
#include "value/type_registry.hpp"

namespace quorvex {
namespace {

constexpr std::size_t kFlatMax = ValueMap::flat_max();
static_assert(kFlatMax == ValueSet::flat_max());

class KeysTest : public ::testing::Test {
protected:
  KeysTest() { heap.root_source = &roots; }

  Value keep(Value v) {
    roots.values.push_back(v);
    return v;
  }
  Value kw(std::string_view name) { return Value::keyword(names.get_or_intern(name)); }
  Value sym(std::string_view name) { return Value::symbol(names.get_or_intern(name)); }
  // A string that is not canonical: a key made from it goes through hash-consing.
  Value str(std::string_view text) { return keep(*alloc_string(heap, text)); }
  Value vec(std::vector<Value> xs) {
    return keep(Value::object(heap_alloc(
        heap, HeapObject(SeqObject{ValueVector::from_range(xs.begin(), xs.end()), true}))));
  }
  // Keyword keys :f0, :f1, ... that no row uses, to bring a map to a size.
  std::vector<Value> fillers(std::size_t n) {
    std::vector<Value> pairs;
    for (std::size_t i = 0; i < n; ++i) {
      pairs.push_back(kw("f" + std::to_string(i)));
      pairs.push_back(Value::from_int(static_cast<std::int64_t>(i)));
    }
    return pairs;
  }
  ValueMap build(const std::vector<Value>& pairs) { return *build_map_from_pairs(heap, pairs); }
  // A copy of a map object's map, taken where nothing allocates before its use.
  ValueMap map_of(const Value& v) { return heap_get_as<MapObject>(heap, v)->map; }
  Value object(ValueMap m) {
    return keep(Value::object(heap_alloc(heap, HeapObject(MapObject{std::move(m)}))));
  }
  std::uint64_t structural(const Value& v) { return **hash_value_structural(heap, v); }
  std::string readable(const Value& v) { return *print_readable(PrintEnv{heap, names, types}, v); }

  Heap heap;
  TestRoots roots;
  Interner names;
  TypeRegistry types;
};

// Each row puts one key into a map of a given size and looks up another.
TEST_F(KeysTest, KeysActAlikeInBothRepresentations) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    Value stored;
    Value probe;
    bool found;
  };
  const std::vector<Row> rows = {
      {"same integer", Value::from_int(1), Value::from_int(1), true},
      {"1 and 1.0 are different keys", Value::from_int(1), Value::from_float(1.0), false},
      {"0.0 and -0.0 sit apart", Value::from_float(0.0), Value::from_float(-0.0), false},
      {"same float", Value::from_float(2.5), Value::from_float(2.5), true},
      {"NaN is never found", Value::from_float(nan), Value::from_float(nan), false},
      {"string by content", str("text"), str("text"), true},
      {"vector by content", vec({Value::from_int(1), str("a")}),
       vec({Value::from_int(1), str("a")}), true},
      {"ratio", Value::from_ratio_unchecked(1, 2), Value::from_ratio_unchecked(1, 2), true},
      {"ratio differs", Value::from_ratio_unchecked(1, 2), Value::from_ratio_unchecked(1, 3),
       false},
      {"keyword is no symbol", kw("k"), sym("k"), false},
      {"symbol is no keyword", sym("k"), kw("k"), false},
      {"same keyword", kw("k"), kw("k"), true},
      {"an integer is no float of its bits", Value::from_float(std::bit_cast<double>(1ULL)),
       Value::from_int(1), false},
      {"true is no 1", Value::from_bool(true), Value::from_int(1), false},
      {"an integer is no keyword of its number", kw("k"),
       Value::from_int(static_cast<std::int64_t>(names.get_or_intern("k"))), false},
      {"nil", Value::nil(), Value::nil(), true},
      {"false is no nil", Value::from_bool(false), Value::nil(), false},
  };
  for (const std::size_t size : {std::size_t{1}, kFlatMax, kFlatMax + 1, std::size_t{40}}) {
    for (const Row& row : rows) {
      std::vector<Value> pairs = fillers(size - 1);
      pairs.push_back(row.stored);
      pairs.push_back(Value::from_int(-1));
      const ValueMap m = build(pairs);
      ASSERT_EQ(m.size(), size) << row.name;
      EXPECT_EQ(m.is_flat(), size <= kFlatMax) << row.name << " at " << size;
      const auto found = *map_lookup_value(heap, m, row.probe);
      EXPECT_EQ(found.has_value(), row.found) << row.name << " at " << size;
      if (found) EXPECT_EQ(found->as.integer, -1) << row.name;
      // Inserting the probe adds an entry exactly when it was not found.
      const ValueMap grown = *map_insert_value(heap, m, row.probe, Value::from_int(7));
      EXPECT_EQ(grown.size(), size + (row.found ? 0 : 1)) << row.name << " at " << size;
      EXPECT_EQ(grown.is_flat(), grown.size() <= kFlatMax) << row.name << " at " << size;
      const ValueMap shrunk = *map_remove_value(heap, grown, row.probe);
      EXPECT_EQ(shrunk.size(), grown.size() - (std::isnan(row.probe.as.floating) &&
                                                       row.probe.is_float()
                                                   ? 0
                                                   : 1))
          << row.name << " at " << size;
      // An empty map has no node at all.
      EXPECT_EQ(shrunk.is_flat(), !shrunk.empty() && shrunk.size() <= kFlatMax)
          << row.name << " at " << size;
      // Sets hold the same keys the same way.
      std::vector<Value> elements;
      for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
        elements.push_back(pairs[i]);
      const ValueSet s = *build_set_from_values(heap, elements);
      EXPECT_EQ(s.is_flat(), size <= kFlatMax) << row.name;
      EXPECT_EQ(*set_contains(heap, s, row.probe), row.found) << row.name << " at " << size;
    }
  }
}

// Maps of equal content reached through either representation: equal, hashed alike, and one
// object once hash-consed.
TEST_F(KeysTest, EqualityHashingAndHashConsingAcrossRepresentations) {
  std::vector<Value> nine;
  for (int i = 0; i < static_cast<int>(kFlatMax) + 1; ++i) {
    nine.push_back(str("k" + std::to_string(i)));
    nine.push_back(Value::from_int(i));
  }
  // Each map goes into the heap as soon as it is made: its canonical keys are rooted only there.
  const Value trie = object(build(nine));
  ASSERT_FALSE(map_of(trie).is_flat());
  // The same eight entries: shrunk from the trie, and built flat in the reverse order.
  const Value shrunk = object(*map_remove_value(heap, map_of(trie), nine[2 * kFlatMax]));
  ASSERT_TRUE(map_of(shrunk).is_flat());
  std::vector<Value> reversed;
  for (int i = static_cast<int>(kFlatMax) - 1; i >= 0; --i) {
    reversed.push_back(nine[2 * i]);
    reversed.push_back(nine[2 * i + 1]);
  }
  const Value flat = object(build(reversed));
  ASSERT_TRUE(map_of(flat).is_flat());
  // And the nine again, promoted from the flat eight.
  const Value promoted =
      object(*map_insert_value(heap, map_of(flat), nine[2 * kFlatMax], nine[2 * kFlatMax + 1]));
  ASSERT_FALSE(map_of(promoted).is_flat());

  struct Pair {
    const char* name;
    Value a;
    Value b;
  };
  const std::vector<Pair> pairs = {
      {"eight", shrunk, flat},
      {"nine", trie, promoted},
  };
  for (const Pair& p : pairs) {
    EXPECT_TRUE(*values_equal(heap, p.a, p.b)) << p.name;
    EXPECT_EQ(structural(p.a), structural(p.b)) << p.name;
    const Value ca = *canonical_key(heap, p.a);
    keep(ca);
    const Value cb = *canonical_key(heap, p.b);
    EXPECT_EQ(ca.as.key, cb.as.key) << p.name;
  }
  EXPECT_FALSE(*values_equal(heap, pairs[0].a, pairs[1].a));

  // Language equality finds 1 for 1.0 in either representation.
  for (const std::size_t size : {std::size_t{1}, kFlatMax + 4}) {
    std::vector<Value> ints = fillers(size - 1);
    std::vector<Value> floats = ints;
    ints.insert(ints.end(), {Value::from_int(1), kw("one")});
    floats.insert(floats.end(), {Value::from_float(1.0), kw("one")});
    const Value a = object(build(ints));
    const Value b = object(build(floats));
    EXPECT_TRUE(*values_equal(heap, a, b)) << size;
    EXPECT_NE(structural(a), structural(b)) << size;
  }
}

TEST_F(KeysTest, PrintingShowsEveryEntryOnce) {
  EXPECT_EQ(readable(object(build({kw("a"), Value::from_int(1)}))), "{:a 1}");
  EXPECT_EQ(readable(object(ValueMap())), "{}");
  for (const std::size_t size : {kFlatMax, kFlatMax + 1}) {
    const std::string text = readable(object(build(fillers(size))));
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    for (std::size_t i = 0; i < size; ++i) {
      const std::string entry = ":f" + std::to_string(i) + " " + std::to_string(i);
      const std::size_t at = text.find(entry);
      EXPECT_NE(at, std::string::npos) << entry;
      EXPECT_EQ(text.find(entry, at + 1), std::string::npos) << entry;
    }
  }
}

// Keys and values reachable only through a map survive collections, whichever its form; run
// under collector stress, every allocation here collects.
TEST_F(KeysTest, EntriesSurviveCollectionInBothRepresentations) {
  for (const std::size_t size : {std::size_t{3}, kFlatMax, kFlatMax + 1, std::size_t{30}}) {
    const std::size_t mark = roots.values.size();
    std::vector<Value> pairs;
    for (std::size_t i = 0; i < size; ++i) {
      pairs.push_back(str("key" + std::to_string(i)));
      pairs.push_back(str("value" + std::to_string(i)));
    }
    const Value m = object(build(pairs));
    // Only the map stays a root.
    roots.values.erase(roots.values.begin() + static_cast<std::ptrdiff_t>(mark),
                       roots.values.end() - 1);
    for (int round = 0; round < 3; ++round) {
      heap_collect_now(heap);
      (void)*alloc_string(heap, "garbage");
    }
    const ValueMap& map = heap_get_as<MapObject>(heap, m)->map;
    ASSERT_EQ(map.size(), size);
    EXPECT_EQ(map.is_flat(), size <= kFlatMax);
    std::vector<std::string> seen;
    for (const auto& [k, v] : heap_get_as<MapObject>(heap, m)->map) {
      const auto key = string_view_of(heap, k);
      const auto value = string_view_of(heap, v);
      ASSERT_TRUE(key.has_value() && value.has_value()) << size;
      EXPECT_EQ("value" + std::string(key->substr(3)), *value);
      seen.emplace_back(*key);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.size(), size);
    // A lookup by a fresh equal string finds each entry.
    for (std::size_t i = 0; i < size; i += 7) {
      const Value probe = str("key" + std::to_string(i));
      const auto found = *map_lookup_value(heap, heap_get_as<MapObject>(heap, m)->map, probe);
      ASSERT_TRUE(found.has_value()) << size << " " << i;
      EXPECT_EQ(*string_view_of(heap, *found), "value" + std::to_string(i));
    }
  }
}

} // namespace
} // namespace quorvex
