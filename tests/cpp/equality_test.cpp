// Language equality (`=`): numbers across kinds, strings by bytes, collections structurally,
// everything else by identity.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "regex/regex.hpp"
#include "value/equality.hpp"
#include "value/hash_cons.hpp"
#include "value/heap.hpp"

namespace quorvex {
namespace {

// Builds values the way literal instructions do (plain insertion, no hash-consing), so that
// equality is exercised on distinct objects.
class Values {
public:
  // Each call inserts a new heap object, so two calls with the same text yield two distinct keys
  // whose bytes must be compared.
  Value str(std::string_view s) { return put(HeapObject(StringObject{*SmallString::from(s)})); }
  // Vectors and lists both go through seq and differ only in the is_vector flag; the cases expect
  // a vector and a list with equal elements to compare equal.
  Value vec(std::vector<Value> xs) { return seq(std::move(xs), true); }
  Value list(std::vector<Value> xs) { return seq(std::move(xs), false); }
  // Elements are inserted with insert_mut in the order given, and the cases expect set equality
  // not to depend on that order.
  Value set(std::vector<Value> xs) {
    ValueSet s;
    for (const Value& x : xs)
      s.insert_mut(x);
    return put(HeapObject(SetObject{s}));
  }
  Value map(std::vector<std::pair<Value, Value>> kvs) {
    ValueMap m;
    for (const auto& [k, v] : kvs)
      m.insert_mut(k, v);
    return put(HeapObject(MapObject{m}));
  }
  // The atom's held value can be rewritten later through heap_get_mut_as, which is how
  // CyclesThroughAtomsTerminate builds a cycle.
  Value atom(Value v) { return put(HeapObject(Atom{v})); }
  Value keybox(Value v) { return put(HeapObject(KeyBox{v})); }
  // The tag is built from the type and the constructor index; the cases expect variants with equal
  // fields but a different type or index to be unequal.
  Value variant(std::uint32_t type, std::uint32_t index, std::vector<Value> fields) {
    return put(HeapObject(Variant{std::move(fields), VariantTag::make(type, index)}));
  }
  Value regex(std::string_view pattern) {
    return put(HeapObject(RegexObject{*Regex::compile(pattern)}));
  }
  // These five builders give every object of a kind identical contents, so the IdentityKinds cases
  // show that only the very same key makes two of them equal.
  Value closure() { return put(HeapObject(Closure{FunctionRef::plain(0, 0, 0), {}})); }
  Value tmpl() { return put(HeapObject(ClosureTemplate{FunctionRef::plain(0, 0, 0)})); }
  Value optic() { return put(HeapObject(Optic{OpticKind{OpticKind::Each{}}})); }
  Value effect(EffectId id) { return put(HeapObject(Effect{{}, id, 0})); }
  Value continuation() { return put(HeapObject(Continuation{})); }

  // Public so that tests can hand it to values_equal, heap_collect and heap_get_mut_as.
  Heap heap;

private:
  Value seq(std::vector<Value> xs, bool is_vector) {
    return put(HeapObject(SeqObject{ValueVector::from_range(xs.begin(), xs.end()), is_vector}));
  }
  // Every builder ends here: heap_insert stores the object and the returned key is wrapped as an
  // object Value.
  Value put(HeapObject o) { return Value::object(heap_insert(heap, std::move(o))); }
};

Value I(std::int64_t i) {
  return Value::from_int(i);
}
Value F(double d) {
  return Value::from_float(d);
}
// Numerator and denominator are taken as given, for example R(3, 2) for three halves; the cases
// pass only ratios already in lowest terms.
Value R(std::int64_t n, std::int64_t d) {
  return Value::from_ratio_unchecked(n, d);
}
Value K(Spur s) {
  return Value::keyword(s);
}

// One expectation: a label printed on failure, two operands, and whether they should compare
// equal.
struct Case {
  const char* name;
  Value a;
  Value b;
  bool equal;
};

// Compares in both orders, so each case also checks symmetry; an error result stops check through
// ASSERT_TRUE before it is dereferenced.
void check(const Heap& h, const Case& c) {
  Guarded<bool> ab = values_equal(h, c.a, c.b);
  Guarded<bool> ba = values_equal(h, c.b, c.a);
  ASSERT_TRUE(ab.has_value()) << c.name;
  ASSERT_TRUE(ba.has_value()) << c.name;
  EXPECT_EQ(*ab, c.equal) << c.name;
  EXPECT_EQ(*ba, c.equal) << c.name << " (swapped)";
}

// 9007199254740993 is 2^53 + 1, which no double can hold, so converting it gives 2^53 and the case
// expects the int to equal that float; likewise R(1, 3) divided out as a double equals
// 0.3333333333333333 but not 0.333.
TEST(Equality, Scalars) {
  Values v;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"int int", I(3), I(3), true},
      {"int int differ", I(3), I(4), false},
      {"int float", I(1), F(1.0), true},
      {"int float differ", I(1), F(1.5), false},
      {"ratio float", R(1, 2), F(0.5), true},
      {"ratio float by double view", R(1, 3), F(0.3333333333333333), true},
      {"ratio float differ", R(1, 3), F(0.333), false},
      {"ratio int", R(3, 2), I(1), false},
      {"ratio ratio", R(3, 2), R(3, 2), true},
      {"int beyond 2^53 rounds to the float", I(9007199254740993), F(9007199254740992.0), true},
      {"smallest int and its float", I(std::numeric_limits<std::int64_t>::min()),
       F(-9223372036854775808.0), true},
      {"NaN", F(nan), F(nan), false},
      {"zero and negative zero", F(0.0), F(-0.0), true},
      {"nil nil", Value::nil(), Value::nil(), true},
      {"nil false", Value::nil(), Value::from_bool(false), false},
      {"bools", Value::from_bool(true), Value::from_bool(true), true},
      {"bools differ", Value::from_bool(true), Value::from_bool(false), false},
      {"symbol keyword same id", Value::symbol(5), K(5), false},
      {"keywords", K(5), K(5), true},
      {"native fns", Value::native_fn(2), Value::native_fn(2), true},
      {"native fns differ", Value::native_fn(2), Value::native_fn(3), false},
      {"int and string", I(1), v.str("1"), false},
      {"nil and empty list", Value::nil(), v.list({}), false},
  };
  // Every case runs through check, so each pair is tested in both orders.
  for (const Case& c : cases)
    check(v.heap, c);
}

// nan_list is compared with itself to show that the same key is equal even when its element is
// NaN, while a second list holding NaN is not.
TEST(Equality, StringsAndSequences) {
  Values v;
  const Value nan_list = v.list({F(std::nan(""))});
  const Case cases[] = {
      {"distinct equal strings", v.str("abc"), v.str("abc"), true},
      {"long strings", v.str("a text longer than eleven"), v.str("a text longer than eleven"),
       true},
      {"string prefix", v.str("abc"), v.str("ab"), false},
      {"string and symbol", v.str("abc"), Value::symbol(1), false},
      {"vector and list", v.vec({I(1), I(2)}), v.list({I(1), I(2)}), true},
      {"lengths differ", v.vec({I(1), I(2)}), v.vec({I(1), I(2), I(3)}), false},
      {"nested numbers", v.vec({I(1), v.vec({I(2)})}), v.vec({I(1), v.vec({F(2.0)})}), true},
      {"empty list and vector", v.list({}), v.vec({}), true},
      {"list holding NaN, same object", nan_list, nan_list, true},
      {"lists holding NaN", nan_list, v.list({F(std::nan(""))}), false},
      {"string and vector", v.str(""), v.vec({}), false},
  };
  for (const Case& c : cases)
    check(v.heap, c);
}

// Strings compare by bytes whether each side is hash-consed (a key, a literal, a character read
// out of a text) or a plain object, at every length around the inline threshold and with the
// difference at the first, a middle or the last byte. Two hash-consed strings differ exactly
// when their keys do.
TEST(Equality, StringsCanonicalOrNotAtEveryLength) {
  // Lengths run from zero to two past SmallString::kInlineMax so both sides of the inline
  // threshold are covered; for n = 4 the text is "qqqq" and the others are "qqqqq", "rqqq", "qqrq"
  // and "qqqr".
  Values v;
  for (std::size_t n = 0; n <= SmallString::kInlineMax + 2; ++n) {
    const std::string text(n, 'q');
    std::vector<std::string> others = {text + "q"};
    // An empty text has no byte to change, so it is only compared against "q".
    if (n > 0) {
      for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
        std::string other = text;
        other[at] = 'r';
        others.push_back(other);
      }
    }
    // The canonical side comes from intern_string, the plain side from v.str, so every pairing of
    // the two storage paths is compared below.
    const Value canonical = Value::object(intern_string(v.heap, *SmallString::from(text)));
    const Value plain = v.str(text);
    // Tags any failure with the length under test.
    SCOPED_TRACE(n);
    check(v.heap, {"plain and canonical of one text", plain, canonical, true});
    check(v.heap, {"two plain of one text", plain, v.str(text), true});
    for (const std::string& other : others) {
      SCOPED_TRACE(other);
      const Value other_canonical = Value::object(intern_string(v.heap, *SmallString::from(other)));
      const Value other_plain = v.str(other);
      check(v.heap, {"both canonical", canonical, other_canonical, false});
      check(v.heap, {"canonical and plain", canonical, other_plain, false});
      check(v.heap, {"plain and canonical", plain, other_canonical, false});
      check(v.heap, {"both plain", plain, other_plain, false});
    }
  }
}

// Sets and maps compare by content: order of insertion is ignored and elements, keys and values
// use the same numeric equality as scalars.
TEST(Equality, SetsAndMaps) {
  Values v;
  const Case cases[] = {
      {"sets in any order", v.set({I(1), I(2)}), v.set({I(2), I(1)}), true},
      {"sets by value", v.set({I(1)}), v.set({F(1.0)}), true},
      {"set sizes differ", v.set({I(1)}), v.set({I(1), I(2)}), false},
      {"sets of uncanonical strings", v.set({v.str("a")}), v.set({v.str("a")}), true},
      // Symmetric: 2 finds no equal element in the first set.
      {"set with 1 and 1.0 against 1 and 2", v.set({I(1), F(1.0)}), v.set({I(1), I(2)}), false},
      {"set with 1 and 1.0 against 1.0 and 1", v.set({I(1), F(1.0)}), v.set({F(1.0), I(1)}), true},
      {"maps by value", v.map({{K(1), I(1)}}), v.map({{K(1), F(1.0)}}), true},
      {"map sizes differ", v.map({{K(1), I(1)}}), v.map({{K(1), I(1)}, {K(2), I(2)}}), false},
      {"map values differ", v.map({{K(1), I(1)}}), v.map({{K(1), I(2)}}), false},
      {"map keys by value", v.map({{I(1), K(7)}}), v.map({{F(1.0), K(7)}}), true},
      {"map keys uncanonical", v.map({{v.str("k"), I(1)}}), v.map({{v.str("k"), I(1)}}), true},
      {"map with 1 and 1.0 against 1 and 2", v.map({{I(1), K(1)}, {F(1.0), K(1)}}),
       v.map({{I(1), K(1)}, {I(2), K(1)}}), false},
      {"empty set and empty map", v.set({}), v.map({}), false},
      // Keys in one order, in others, and a difference at the last key looked for.
      {"maps in one order", v.map({{K(1), I(1)}, {K(2), I(2)}, {K(3), I(3)}}),
       v.map({{K(1), I(1)}, {K(2), I(2)}, {K(3), I(3)}}), true},
      {"maps in reversed order", v.map({{K(1), I(1)}, {K(2), I(2)}, {K(3), I(3)}}),
       v.map({{K(3), I(3)}, {K(2), I(2)}, {K(1), I(1)}}), true},
      {"maps in rotated order", v.map({{K(1), I(1)}, {K(2), I(2)}, {K(3), I(3)}}),
       v.map({{K(2), I(2)}, {K(3), I(3)}, {K(1), I(1)}}), true},
      {"maps reversed, last value differs", v.map({{K(1), I(1)}, {K(2), I(2)}, {K(3), I(3)}}),
       v.map({{K(3), I(3)}, {K(2), I(2)}, {K(1), I(9)}}), false},
      {"maps rotated, one key differs", v.map({{K(1), I(1)}, {K(2), I(2)}, {K(3), I(3)}}),
       v.map({{K(2), I(2)}, {K(4), I(3)}, {K(1), I(1)}}), false},
  };
  for (const Case& c : cases)
    check(v.heap, c);
}

// Atoms, closures, templates, optics, effects and continuations are expected to compare by
// identity, while key boxes, regexes and variants compare by content.
TEST(Equality, IdentityKindsAndStructuralOthers) {
  Values v;
  const Value atom = v.atom(I(1));
  const Value f = v.closure();
  const Value o = v.optic();
  const Value e = v.effect(3);
  const Value k = v.continuation();
  const Value t = v.tmpl();
  const Case cases[] = {
      {"atoms holding equal values", v.atom(I(1)), v.atom(I(1)), false},
      {"atom and itself", atom, atom, true},
      {"closures", v.closure(), v.closure(), false},
      {"closure and itself", f, f, true},
      {"templates", v.tmpl(), v.tmpl(), false},
      {"template and itself", t, t, true},
      {"optics", v.optic(), v.optic(), false},
      {"optic and itself", o, o, true},
      {"effects with one id", v.effect(3), v.effect(3), false},
      {"effect and itself", e, e, true},
      {"continuations", v.continuation(), v.continuation(), false},
      {"continuation and itself", k, k, true},
      {"key boxes", v.keybox(v.str("k")), v.keybox(v.str("k")), true},
      {"key boxes differ", v.keybox(K(1)), v.keybox(K(2)), false},
      {"regexes with one pattern", v.regex("a+b"), v.regex("a+b"), true},
      {"regexes matching alike", v.regex("aa*b"), v.regex("a+b"), false},
      {"variants", v.variant(1, 0, {I(1), v.str("s")}), v.variant(1, 0, {F(1.0), v.str("s")}),
       true},
      {"variants of two constructors", v.variant(1, 0, {I(1)}), v.variant(1, 1, {I(1)}), false},
      {"variants of two types", v.variant(1, 0, {I(1)}), v.variant(2, 0, {I(1)}), false},
      {"variant and vector", v.variant(1, 0, {I(1)}), v.vec({I(1)}), false},
  };
  for (const Case& c : cases)
    check(v.heap, c);
}

TEST(Equality, StaleKeys) {
  Values v;
  const Value gone = v.str("abc");
  // Collecting with no roots leaves the string unreachable, so gone now holds a stale key.
  heap_collect(v.heap, {});
  const Value fresh = v.str("abc");
  EXPECT_FALSE(*values_equal(v.heap, gone, fresh));
  // A key compared with itself is expected to be equal even after its object is gone.
  EXPECT_TRUE(*values_equal(v.heap, gone, gone)) << "the same key, even stale";
  // Same slot index as gone but a different version, so it must not match gone.
  const Value stale_other{Value::object(HeapKey{gone.as.key.index, gone.as.key.version + 2})};
  EXPECT_FALSE(*values_equal(v.heap, gone, stale_other));
}

// Each atom holds a list that holds the atom, so following atom contents would loop forever.
TEST(Equality, CyclesThroughAtomsTerminate) {
  Values v;
  const Value a = v.atom(Value::nil());
  const Value la = v.list({a});
  heap_get_mut_as<Atom>(v.heap, a.as.key)->value = la;
  const Value b = v.atom(Value::nil());
  const Value lb = v.list({b});
  heap_get_mut_as<Atom>(v.heap, b.as.key)->value = lb;
  // The atoms a and b are distinct and compare by identity, so the comparison stops at them
  // instead of descending into the cycle.
  EXPECT_FALSE(*values_equal(v.heap, la, lb));
  // A new list around the same atom is equal because its only element is the identical key.
  EXPECT_TRUE(*values_equal(v.heap, la, v.list({a})));
}

// A naive walk would visit 2^60 leaves; the test only finishes if a pair of objects already being
// compared is not walked again.
TEST(Equality, SharedStructureComparesOncePerPairOfObjects) {
  // Each kind nested sixty times around two references to the level below: 2^60 paths to the
  // leaf. `last` replaces the leaf on the rightmost path only.
  Values v;
  using Wrap = Value (*)(Values&, Value, Value);
  struct Shape {
    const char* name;
    Wrap wrap;
  };
  // Each shape places l and r in one container of its kind; the set shape wraps them in a vector
  // and a list, and the key box shape boxes only l.
  const Shape shapes[] = {
      {"vector",
       [](Values& v, Value l, Value r) {
         return v.vec({l, r});
       }},
      {"list",
       [](Values& v, Value l, Value r) {
         return v.list({l, r});
       }},
      {"map",
       [](Values& v, Value l, Value r) {
         return v.map({{K(1), l}, {K(2), r}});
       }},
      {"set",
       [](Values& v, Value l, Value r) {
         return v.set({v.vec({l}), v.list({r})});
       }},
      {"variant",
       [](Values& v, Value l, Value r) {
         return v.variant(1, 0, {l, r});
       }},
      {"key box",
       [](Values& v, Value l, Value r) {
         return v.vec({v.keybox(l), r});
       }},
  };
  for (const Shape& shape : shapes) {
    // odd is rebuilt from the previous t before t itself is rebuilt, so at every level odd's left
    // child is the shared subtree and its right child is the previous odd; only odd's rightmost
    // leaf is last.
    auto tree = [&](Value leaf, Value last) {
      Value t = v.vec({leaf});
      Value odd = v.vec({last});
      for (int i = 0; i < 60; ++i) {
        odd = shape.wrap(v, t, odd);
        t = shape.wrap(v, t, t);
      }
      return odd;
    };
    // Building a fresh tree for each case makes both sides distinct objects, so equality cannot
    // come from key identity.
    const Value a = tree(I(1), I(1));
    const Case cases[] = {
        {"equal copies", a, tree(I(1), I(1)), true},
        {"equal across number kinds", a, tree(F(1.0), F(1.0)), true},
        {"the last leaf differs", a, tree(I(1), I(2)), false},
        {"every leaf differs", a, tree(I(2), I(2)), false},
        {"NaN leaves", tree(F(NAN), F(NAN)), tree(F(NAN), F(NAN)), false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(shape.name);
      check(v.heap, c);
    }
  }
}

TEST(Equality, DeepNestingIsAnOrderlyError) {
  Values v;
  Value a = I(1);
  Value b = I(1);
  // 50000 levels of single-element vectors against lists: the pairs stay equal all the way down,
  // so comparison must go the full depth.
  for (int i = 0; i < 50000; ++i) {
    a = v.vec({a});
    b = v.list({b});
  }
  Guarded<bool> r = values_equal(v.heap, a, b);
  // Instead of exhausting the native stack, values_equal reports an error value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ValueFault::TooDeep);
  // The fault maps to a ValueError with a fixed message, which is what a program sees.
  EXPECT_EQ(to_vm_error(r.error()).kind, VmErrorKind::ValueError);
  EXPECT_EQ(to_vm_error(r.error()).text, "data nested too deeply");
  // Shallow enough data still compares after a failure (the guard unwound).
  EXPECT_TRUE(*values_equal(v.heap, v.vec({I(1)}), v.vec({I(1)})));
}

} // namespace
} // namespace quorvex
