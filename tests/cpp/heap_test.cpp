// The slot heap, its collector, hash-consing, canonical keys and string objects.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "value/equality.hpp"
#include "value/hash_cons.hpp"
#include "value/heap.hpp"
#include "value/keys.hpp"
#include "value/strings.hpp"
#include "util/storage_account.hpp"
#include "util/utf8.hpp"

#include "test_roots.hpp"

namespace quorvex {
namespace {

// Objects built as the run loop's literal instructions build them: inserted, never collecting.
Value insert_string(Heap& h, std::string_view text) {
  return Value::object(heap_insert(h, HeapObject(StringObject{*SmallString::from(text)})));
}

Value insert_seq(Heap& h, std::vector<Value> items, bool is_vector = true) {
  return Value::object(heap_insert(
      h, HeapObject(SeqObject{ValueVector::from_range(items.begin(), items.end()), is_vector})));
}

Value insert_atom(Heap& h, Value v) {
  return Value::object(heap_insert(h, HeapObject(Atom{v})));
}

Value insert_closure(Heap& h) {
  return Value::object(heap_insert(h, HeapObject(Closure{FunctionRef::plain(0, 0, 0), {}})));
}

Value ints_vector(Heap& h, std::initializer_list<std::int64_t> xs, bool is_vector = true) {
  ValueVector items;
  for (std::int64_t x : xs)
    items.push_back_mut(Value::from_int(x));
  return Value::object(heap_insert(h, HeapObject(SeqObject{items, is_vector})));
}

ValueVector ints(std::initializer_list<std::int64_t> xs) {
  ValueVector items;
  for (std::int64_t x : xs)
    items.push_back_mut(Value::from_int(x));
  return items;
}

bool live(const Heap& h, const Value& v) {
  return v.is_object() && heap_is_live(h, v.as.key);
}

// The texts of a sequence's elements, "<dead>" for one that is no live string.
std::vector<std::string> element_texts(const Heap& h, const Value& seq) {
  std::vector<std::string> out;
  for (const Value& v : heap_get_as<SeqObject>(h, seq)->items) {
    const StringObject* s = heap_get_as<StringObject>(h, v);
    out.push_back(s != nullptr ? std::string(s->text.view()) : "<dead>");
  }
  return out;
}

std::vector<HeapKey> keys_of(std::initializer_list<Value> vs) {
  std::vector<HeapKey> out;
  for (const Value& v : vs)
    append_value_root(out, v);
  return out;
}

class HeapTest : public ::testing::Test {
protected:
  void SetUp() override { heap.root_source = &roots; }
  // A collection from the test's roots.
  void collect_now() {
    std::vector<HeapKey> keys;
    roots.append_roots(keys);
    heap_collect(heap, std::move(keys));
  }

  Heap heap;
  TestRoots roots;
};

// ---------------------------------------------------------------------------------------------
// Objects of every kind

// One object of each kind, holding something that shows whether it survived a move: storage the
// account counts (long text, vector, set and map nodes), a share of `witness` (the regex, held
// through the aliasing constructor), or plain fields.
struct KindCase {
  ObjectKind kind;
  std::function<HeapObject()> make;
  // The same payload put into `o` in place of whatever it held.
  std::function<void(HeapObject&)> emplace_into;
  // Whether `o` holds this case's payload, intact.
  std::function<bool(const HeapObject&)> holds;
};

std::vector<KindCase> kind_cases(const std::shared_ptr<int>& witness) {
  const std::string text(100, 'q'); // past the inline length: a counted buffer
  auto items = [] {
    ValueVector v;
    for (int i = 0; i < 100; ++i)
      v.push_back_mut(Value::from_int(i));
    return v;
  };
  auto set = [] {
    ValueSet s(next_random_keys());
    for (int i = 0; i < 40; ++i)
      s.insert_mut(Value::from_int(i));
    return s;
  };
  auto map = [] {
    ValueMap m(next_random_keys());
    for (int i = 0; i < 40; ++i)
      m.insert_mut(Value::from_int(i), Value::from_int(-i));
    return m;
  };
  auto continuation = [] {
    Continuation c;
    c.values.assign(10, Value::from_int(3));
    c.entry_serial = 99;
    return c;
  };
  auto optic = [] { return Optic{OpticKind{OpticKind::Index{-2}}}; };
  auto effect = [] { return Effect{{EffectOp{5, 1}, EffectOp{6, 2}}, 11, 12}; };
  auto variant = [] { return Variant{{Value::from_int(4), Value::nil()}, VariantTag::make(3, 1)}; };
  auto regex = [witness] { return RegexObject{std::shared_ptr<const Regex>(witness, nullptr)}; };
  return {
      {ObjectKind::String, [=] { return HeapObject(StringObject{*SmallString::from(text)}); },
       [=](HeapObject& o) { o.emplace<StringObject>(*SmallString::from(text)); },
       [=](const HeapObject& o) {
         auto* p = o.get_if<StringObject>();
         return p != nullptr && p->text.view() == text;
       }},
      {ObjectKind::Seq, [=] { return HeapObject(SeqObject{items(), false}); },
       [=](HeapObject& o) { o.emplace<SeqObject>(items(), false); },
       [](const HeapObject& o) {
         auto* p = o.get_if<SeqObject>();
         return p != nullptr && p->items.size() == 100 &&
                key_equal(p->items[99], Value::from_int(99)) && !p->is_vector;
       }},
      {ObjectKind::Set, [=] { return HeapObject(SetObject{set()}); },
       [=](HeapObject& o) { o.emplace<SetObject>(set()); },
       [](const HeapObject& o) {
         auto* p = o.get_if<SetObject>();
         return p != nullptr && p->set.size() == 40 && p->set.find(Value::from_int(39)) != nullptr;
       }},
      {ObjectKind::Map, [=] { return HeapObject(MapObject{map()}); },
       [=](HeapObject& o) { o.emplace<MapObject>(map()); },
       [](const HeapObject& o) {
         auto* p = o.get_if<MapObject>();
         const Value* v = p != nullptr ? p->map.find(Value::from_int(7)) : nullptr;
         return p != nullptr && p->map.size() == 40 && v != nullptr &&
                key_equal(*v, Value::from_int(-7));
       }},
      {ObjectKind::Closure,
       [] { return HeapObject(Closure{FunctionRef::plain(7, 2, 0), {Value::from_int(1)}}); },
       [](HeapObject& o) {
         o.emplace<Closure>(FunctionRef::plain(7, 2, 0), std::vector{Value::from_int(1)});
       },
       [](const HeapObject& o) {
         auto* p = o.get_if<Closure>();
         return p != nullptr && p->function.size() == 1 && p->function[0].body_prototype == 7 &&
                p->captures.size() == 1 &&
                key_equal(p->captures[0], Value::from_int(1));
       }},
      {ObjectKind::ClosureTemplate,
       [] { return HeapObject(ClosureTemplate{FunctionRef::plain(8, 0, 1)}); },
       [](HeapObject& o) { o.emplace<ClosureTemplate>(FunctionRef::plain(8, 0, 1)); },
       [](const HeapObject& o) {
         auto* p = o.get_if<ClosureTemplate>();
         return p != nullptr && p->function.size() == 1 && p->function[0].body_prototype == 8;
       }},
      {ObjectKind::Continuation, [=] { return HeapObject(continuation()); },
       [=](HeapObject& o) {
         o.emplace<std::unique_ptr<Continuation>>(std::make_unique<Continuation>(continuation()));
       },
       [](const HeapObject& o) {
         auto* p = o.get_if<Continuation>();
         return p != nullptr && p->values.size() == 10 && p->entry_serial == 99;
       }},
      {ObjectKind::Atom, [] { return HeapObject(Atom{Value::from_int(-5)}); },
       [](HeapObject& o) { o.emplace<Atom>(Value::from_int(-5)); },
       [](const HeapObject& o) {
         auto* p = o.get_if<Atom>();
         return p != nullptr && key_equal(p->value, Value::from_int(-5));
       }},
      {ObjectKind::Optic, [=] { return HeapObject(optic()); },
       [=](HeapObject& o) { o.emplace<Optic>(optic()); },
       [](const HeapObject& o) {
         auto* p = o.get_if<Optic>();
         return p != nullptr && p->kind.tag() == OpticTag::Index &&
                std::get<OpticKind::Index>(p->kind.data).index == -2;
       }},
      {ObjectKind::KeyBox, [] { return HeapObject(KeyBox{Value::from_int(6)}); },
       [](HeapObject& o) { o.emplace<KeyBox>(Value::from_int(6)); },
       [](const HeapObject& o) {
         auto* p = o.get_if<KeyBox>();
         return p != nullptr && key_equal(p->value, Value::from_int(6));
       }},
      {ObjectKind::Regex, [=] { return HeapObject(regex()); },
       [=](HeapObject& o) { o.emplace<RegexObject>(regex()); },
       [=](const HeapObject& o) {
         auto* p = o.get_if<RegexObject>();
         return p != nullptr && !p->regex.owner_before(witness) && !witness.owner_before(p->regex);
       }},
      {ObjectKind::Effect, [=] { return HeapObject(effect()); },
       [=](HeapObject& o) { o.emplace<Effect>(effect()); },
       [](const HeapObject& o) {
         auto* p = o.get_if<Effect>();
         return p != nullptr && p->operations.size() == 2 && p->operations[1].name == 6 &&
                p->id == 11 && p->name == 12;
       }},
      {ObjectKind::Variant, [=] { return HeapObject(variant()); },
       [=](HeapObject& o) { o.emplace<Variant>(variant()); },
       [](const HeapObject& o) {
         auto* p = o.get_if<Variant>();
         return p != nullptr && p->tag == VariantTag::make(3, 1) && p->fields.size() == 2 &&
                key_equal(p->fields[0], Value::from_int(4));
       }},
  };
}

// Construction, moves, replacement by every other kind and destruction: each object ends up
// holding exactly its payload, answers no other kind, and gives everything back when it goes.
TEST(HeapObjectTest, EveryKindSurvivesMovesAndReplacementByEveryOtherKind) {
  const auto witness = std::make_shared<int>(0);
  const std::uint64_t held = storage_bytes_held();
  {
    const std::vector<KindCase> cases = kind_cases(witness);
    ASSERT_EQ(cases.size(), kObjectKindCount);
    for (std::size_t a = 0; a < cases.size(); ++a) {
      SCOPED_TRACE(a);
      ASSERT_EQ(static_cast<std::size_t>(cases[a].kind), a) << "the table is in kind order";
      HeapObject x = cases[a].make();
      EXPECT_EQ(x.kind(), cases[a].kind);
      for (std::size_t b = 0; b < cases.size(); ++b)
        EXPECT_EQ(cases[b].holds(x), a == b) << "kind " << b;

      HeapObject moved(std::move(x));
      EXPECT_TRUE(cases[a].holds(moved));
      EXPECT_EQ(x.kind(), cases[a].kind) << "a moved-from object keeps its kind";
      HeapObject back;
      back = std::move(moved);
      EXPECT_TRUE(cases[a].holds(back));
      back = std::move(back);
      EXPECT_TRUE(cases[a].holds(back)) << "moved onto itself";

      for (std::size_t b = 0; b < cases.size(); ++b) {
        SCOPED_TRACE(b);
        HeapObject assigned = cases[a].make();
        assigned = cases[b].make();
        EXPECT_EQ(assigned.kind(), cases[b].kind);
        EXPECT_TRUE(cases[b].holds(assigned));
        HeapObject emplaced = cases[a].make();
        cases[b].emplace_into(emplaced);
        EXPECT_EQ(emplaced.kind(), cases[b].kind);
        EXPECT_TRUE(cases[b].holds(emplaced));
      }
    }
  }
  EXPECT_EQ(storage_bytes_held(), held) << "every buffer given back";
  EXPECT_EQ(witness.use_count(), 1) << "every share given back";
}

// A payload that cannot be made leaves the object as it was.
TEST(HeapObjectTest, AFailedEmplaceKeepsTheOldPayload) {
  struct Throws {
    operator ValueVector() const { throw std::bad_alloc(); }
  };
  HeapObject o(StringObject{*SmallString::from("kept")});
  EXPECT_THROW(o.emplace<SeqObject>(Throws{}, true), std::bad_alloc);
  ASSERT_EQ(o.kind(), ObjectKind::String);
  EXPECT_EQ(o.get_if<StringObject>()->text.view(), "kept");
}

// ---------------------------------------------------------------------------------------------
// Slots, versions and the free list

// A fresh heap allocates nothing; its first insertion puts in the sentinel, slot 0, which is
// never handed out, so that no key ever names index 0.
TEST_F(HeapTest, FreshHeapIsEmptyAndItsFirstInsertionAddsTheSentinel) {
  EXPECT_EQ(heap.slots.size(), 0u);
  EXPECT_EQ(heap.free_head, 1u);
  EXPECT_EQ(heap.live_count, 0u);
  EXPECT_EQ(heap.gc_threshold, 1024u);
  EXPECT_EQ(heap_get(heap, HeapKey{0, 0}), nullptr);
  EXPECT_EQ(heap_get(heap, HeapKey{0, 1}), nullptr);
  const Value a = insert_string(heap, "a");
  EXPECT_EQ(a.as.key, (HeapKey{1, 1}));
  ASSERT_EQ(heap.slots.size(), 2u);
  EXPECT_EQ(heap.slots[0].version, 0u);
  EXPECT_EQ(heap.live_count, 1u);
  EXPECT_EQ(heap_get(heap, HeapKey{0, 0}), nullptr);
  EXPECT_EQ(heap_get(heap, HeapKey{0, 1}), nullptr);
}

TEST_F(HeapTest, SlotAndVersionSequence) {
  const Value a = insert_string(heap, "a");
  const Value b = insert_string(heap, "b");
  const Value c = insert_string(heap, "c");
  EXPECT_EQ(a.as.key, (HeapKey{1, 1}));
  EXPECT_EQ(b.as.key, (HeapKey{2, 1}));
  EXPECT_EQ(c.as.key, (HeapKey{3, 1}));

  heap_collect(heap, keys_of({a, c}));
  EXPECT_EQ(heap_get(heap, b.as.key), nullptr);
  EXPECT_EQ(heap.slots[2].version, 2u);
  EXPECT_EQ(heap.live_count, 2u);

  const Value d = insert_string(heap, "d");
  EXPECT_EQ(d.as.key, (HeapKey{2, 3}));
  EXPECT_EQ(heap_get(heap, b.as.key), nullptr) << "the old key stays stale after reuse";
  ASSERT_NE(heap_get_as<StringObject>(heap, d), nullptr);
  EXPECT_EQ(heap_get_as<StringObject>(heap, d)->text.view(), "d");
}

// Lowest first, so that live objects gather at the low end and a vacant end can be given back.
TEST_F(HeapTest, VacantSlotsAreReusedLowestFirst) {
  std::vector<Value> objs;
  for (int i = 0; i < 8; ++i)
    objs.push_back(insert_string(heap, "x"));
  std::vector<HeapKey> keep;
  for (const Value& v : objs) {
    if (v.as.key.index != 4 && v.as.key.index != 7) keep.push_back(v.as.key);
  }
  heap_collect(heap, keep);
  EXPECT_EQ(heap.free_head, 4u);
  EXPECT_EQ(insert_string(heap, "p").as.key, (HeapKey{4, 3}));
  // Slot 5 is freed while 7 is still vacant: the next sweep puts it ahead of 7.
  keep.push_back(objs[0].as.key);
  std::erase_if(keep, [](HeapKey k) { return k.index == 5; });
  keep.push_back(HeapKey{4, 3});
  heap_collect(heap, keep);
  EXPECT_EQ(insert_string(heap, "q").as.key, (HeapKey{5, 3}));
  EXPECT_EQ(insert_string(heap, "r").as.key, (HeapKey{7, 3}));
  EXPECT_EQ(insert_string(heap, "s").as.key, (HeapKey{9, 1}));
}

// The slots a sweep frees, those freed by their owners and the vacant end cut off the table, over
// several collections: every insertion takes the lowest slot free for reuse or, with none, a new
// one at the end, and every survivor keeps its object. The sizes cross the words and blocks of
// the slot table; the largest has its vacant end cut inside a block.
TEST_F(HeapTest, EveryInsertionTakesTheLowestSlotFreeForReuse) {
  struct Case {
    const char* what;
    int count;
    std::function<bool(int, int)> dies; // (object's number, round)
  };
  const std::vector<Case> cases = {
      {"every third", 70, [](int i, int) { return i % 3 == 0; }},
      {"about the word edges", 300,
       [](int i, int round) { return (i + round) % 64 <= 1 || (i + round) % 64 == 63; }},
      {"all but the last", 300, [&](int i, int) { return i != 299; }},
      {"the first half, then the rest", 2000,
       [](int i, int round) { return round == 0 ? i < 1000 : i % 2 == 0; }},
      {"all", 9000, [](int, int) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    heap = Heap();
    struct Held {
      HeapKey key;
      std::int64_t n;
    };
    std::vector<Held> held;
    std::set<std::uint32_t> reusable;
    std::int64_t made = 0;
    // One insertion, checked against the model.
    auto insert_one = [&] {
      // A fresh heap's first insertion puts in the sentinel first.
      const std::uint32_t want =
          reusable.empty() ? static_cast<std::uint32_t>(std::max<std::size_t>(heap.slots.size(), 1))
                           : *reusable.begin();
      if (!reusable.empty()) reusable.erase(reusable.begin());
      const HeapKey k = heap_insert(heap, HeapObject(Atom{Value::from_int(made)}));
      EXPECT_EQ(k.index, want) << "object " << made;
      held.push_back({k, made++});
    };
    for (int i = 0; i < c.count; ++i)
      insert_one();
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      std::vector<Held> kept;
      for (const Held& x : held)
        if (!c.dies(static_cast<int>(x.n), round)) kept.push_back(x);
      std::vector<HeapKey> keys;
      for (const Held& x : kept)
        keys.push_back(x.key);
      heap_collect(heap, keys);
      held = kept;
      reusable.clear();
      std::set<std::uint32_t> taken;
      for (const Held& x : held)
        taken.insert(x.key.index);
      for (std::uint32_t i = 1; i < heap.slots.size(); ++i)
        if (!taken.contains(i)) reusable.insert(i);
      EXPECT_EQ(heap.free_head, reusable.empty() ? heap.slots.size() : *reusable.begin());
      EXPECT_EQ(heap.live_count, held.size());
      for (const Held& x : held) {
        const Atom* a = heap_get_as<Atom>(heap, x.key);
        ASSERT_NE(a, nullptr) << "object " << x.n;
        EXPECT_EQ(a->value.as.integer, x.n);
      }
      // Refill past the slots freed, then free two objects near the end and take their slots.
      const std::size_t refill = reusable.size() + 70;
      for (std::size_t i = 0; i < refill; ++i)
        insert_one();
      for (int back : {2, 40}) {
        const Held gone = held[held.size() - static_cast<std::size_t>(back)];
        heap_free(heap, gone.key);
        reusable.insert(gone.key.index);
        std::erase_if(held, [&](const Held& x) { return x.key == gone.key; });
        EXPECT_EQ(heap.free_head, *reusable.begin());
      }
      insert_one();
      insert_one();
      EXPECT_EQ(heap.live_count, held.size());
    }
  }
}

// A burst of objects that dies leaves a vacant end of the table; a later sweep gives it back,
// and a slot made again at one of its indices never answers a key of the object that was there.
TEST_F(HeapTest, TheVacantEndOfTheTableIsGivenBackAndItsKeysStayStale) {
  constexpr int kBurst = 20000;
  for (int i = 0; i < 100; ++i)
    roots.values.push_back(insert_string(heap, "old"));
  std::vector<HeapKey> burst;
  for (int i = 0; i < kBurst; ++i)
    burst.push_back(insert_string(heap, "burst").as.key);
  // One survivor from the burst's end at the first sweep, as a value in use when it runs.
  roots.values.push_back(Value::object(burst.back()));
  collect_now();
  EXPECT_EQ(heap.slots.size(), static_cast<std::size_t>(kBurst) + 101)
      << "a survivor at the end keeps the table";
  EXPECT_EQ(heap.free_head, 101u) << "the lowest vacant slot comes first";
  roots.values.pop_back();
  for (int i = 0; i < 3000; ++i)
    heap_alloc(heap, HeapObject(Atom{Value::nil()}));
  collect_now();
  EXPECT_LE(heap.slots.size(), 4096u) << "the vacant end is given back";
  EXPECT_EQ(heap.live_count, 100u);
  for (const Value& v : roots.values)
    EXPECT_NE(heap_get(heap, v.as.key), nullptr);

  // Grow the table again over the cut indices: every key of the burst stays stale.
  std::vector<HeapKey> again;
  for (int i = 0; i < kBurst + 10; ++i)
    again.push_back(heap_insert(heap, HeapObject(Atom{Value::nil()})));
  EXPECT_GE(heap.slots.size(), static_cast<std::size_t>(kBurst) + 101);
  int reused = 0;
  for (const HeapKey& k : burst) {
    EXPECT_EQ(heap_get(heap, k), nullptr) << k.index << "v" << k.version;
    reused += k.index < heap.slots.size() && (heap.slots[k.index].version & 1) != 0;
  }
  EXPECT_EQ(reused, kBurst) << "the burst's indices are in use again";
  for (const HeapKey& k : again)
    EXPECT_NE(heap_get(heap, k), nullptr);
}

// A continuation freed by its owner leaves its record in the vacant slot: the next continuation
// takes that slot and that record, under a new version, while any other kind replaces the record.
// A slot's version, record and cached hash share the object's last bytes: no change of the
// object, to whatever kind, by assignment, emplace or a move out and back, may touch them, and
// freeing the slot still bumps its version past every key to it.
TEST_F(HeapTest, ChangingASlotsObjectLeavesTheSlotsOwnFieldsAlone) {
  const auto witness = std::make_shared<int>(0);
  const std::vector<KindCase> cases = kind_cases(witness);
  const std::uint64_t hash = 0xA5C3'0F1E'8D7B'6942;
  for (const KindCase& a : cases) {
    for (const KindCase& b : cases) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(a.kind) << " then "
                                      << static_cast<int>(b.kind));
      const HeapKey k = heap_insert_entry(heap, HeapEntry{hash, a.make(), InternRecord::Never});
      auto slot_intact = [&](const char* step) {
        const HeapSlot& s = heap.slots[k.index];
        EXPECT_EQ(s.version, k.version) << step;
        EXPECT_EQ(s.entry.record, InternRecord::Never) << step;
        EXPECT_EQ(std::optional<std::uint64_t>(s.entry.cached_hash), hash) << step;
      };
      *heap_get_mut(heap, k) = b.make();
      slot_intact("assigned");
      EXPECT_TRUE(b.holds(*heap_get(heap, k)));
      a.emplace_into(*heap_get_mut(heap, k));
      slot_intact("emplaced");
      EXPECT_TRUE(a.holds(*heap_get(heap, k)));
      HeapObject out(std::move(*heap_get_mut(heap, k)));
      slot_intact("moved out");
      *heap_get_mut(heap, k) = std::move(out);
      slot_intact("moved back");
      EXPECT_TRUE(a.holds(*heap_get(heap, k)));

      heap.slots[k.index].entry.cached_hash.reset();
      heap_free(heap, k);
      EXPECT_EQ(heap_get(heap, k), nullptr);
      EXPECT_EQ(heap.slots[k.index].version, k.version + 1);
      const HeapKey again = heap_insert(heap, b.make());
      EXPECT_EQ(again.index, k.index);
      EXPECT_EQ(again.version, k.version + 2);
      EXPECT_EQ(heap.slots[k.index].entry.record, InternRecord::ByHash);
      EXPECT_FALSE(heap.slots[k.index].entry.cached_hash);
      EXPECT_TRUE(b.holds(*heap_get(heap, again)));
      heap_free(heap, again);
    }
  }
}

// What a slot holds once vacant, by the way it was left: freed or swept. Every
// slot lies on a cache line of its own, in every block of the table.
TEST_F(HeapTest, VacantSlotsHoldNothingAndEverySlotStartsACacheLine) {
  const auto witness = std::make_shared<int>(0);
  const std::uint64_t held = storage_bytes_held();
  struct Case {
    ObjectKind kind;
    bool swept; // else freed
    ObjectKind left;
  };
  const Case table[] = {
      {ObjectKind::String, false, ObjectKind::String},
      {ObjectKind::Seq, false, ObjectKind::String},
      {ObjectKind::Map, false, ObjectKind::String},
      {ObjectKind::Continuation, false, ObjectKind::Continuation},
      {ObjectKind::Regex, false, ObjectKind::String},
      {ObjectKind::String, true, ObjectKind::String},
      {ObjectKind::Seq, true, ObjectKind::Seq},
      {ObjectKind::Closure, true, ObjectKind::String},
      {ObjectKind::Continuation, true, ObjectKind::String},
      {ObjectKind::Variant, true, ObjectKind::String},
  };
  const std::vector<KindCase> cases = kind_cases(witness);
  const long shares = witness.use_count(); // the cases' own
  roots.values.push_back(insert_string(heap, "kept"));
  for (const Case& c : table) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << (c.swept ? " swept" : " freed"));
    const HeapKey k = heap_insert(heap, cases[static_cast<std::size_t>(c.kind)].make());
    if (c.swept) {
      collect_now();
    } else {
      heap_free(heap, k);
    }
    const HeapSlot& s = heap.slots[k.index];
    EXPECT_EQ(s.version, k.version + 1);
    EXPECT_FALSE(s.entry.cached_hash);
    ASSERT_EQ(s.entry.object.kind(), c.left);
    if (const StringObject* text = s.entry.object.get_if<StringObject>()) {
      EXPECT_TRUE(text->text.view().empty());
    } else if (const SeqObject* seq = s.entry.object.get_if<SeqObject>()) {
      EXPECT_EQ(seq->items.size(), 0u);
    } else {
      const Continuation* record = s.entry.object.get_if<Continuation>();
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->entry_serial, 99u) << "kept for the next capture";
      // The next object of another kind replaces the record: not kept for a capture any more.
      heap_free(heap, heap_insert(heap, HeapObject(Atom{})));
    }
  }
  EXPECT_EQ(witness.use_count(), shares) << "nothing of a vacant slot holds a share";
  EXPECT_EQ(storage_bytes_held(), held) << "nor a buffer";

  for (int i = 0; i < 300; ++i)
    heap_insert(heap, HeapObject(Atom{}));
  for (std::size_t i = 0; i < heap.slots.size(); ++i)
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(&heap.slots[i]) % 64, 0u) << i;
}

TEST_F(HeapTest, AFreedContinuationLeavesItsRecordToTheNextOne) {
  roots.values.push_back(insert_string(heap, "kept"));
  Continuation* record = nullptr;
  const HeapKey first = heap_alloc_continuation(heap, record);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(heap_get_mut_as<Continuation>(heap, first), record) << "the slot's own record";
  record->entry_serial = 7;
  EXPECT_EQ(heap.live_count, 2u);
  heap_free(heap, first);
  EXPECT_EQ(heap_get(heap, first), nullptr);
  EXPECT_EQ(heap.live_count, 1u);
  heap_free(heap, first); // a stale key frees nothing
  EXPECT_EQ(heap.live_count, 1u);

  Continuation* taken = nullptr;
  const HeapKey second = heap_alloc_continuation(heap, taken);
  EXPECT_EQ(second.index, first.index);
  EXPECT_NE(second.version, first.version);
  EXPECT_EQ(heap_get_mut_as<Continuation>(heap, second), taken) << "the slot's own record";
  // A collection due first (at every allocation in the stress mode) makes a new record.
  if (!heap.stress) {
    EXPECT_EQ(taken, record) << "the same record";
  }
  EXPECT_EQ(heap_get(heap, first), nullptr);

  // Another kind in the slot a continuation left, and a sweep over such a slot.
  heap_free(heap, second);
  const Value text = insert_string(heap, "text");
  EXPECT_EQ(text.as.key.index, first.index);
  ASSERT_NE(heap_get_as<StringObject>(heap, text), nullptr);
  EXPECT_EQ(heap_get_as<StringObject>(heap, text)->text.view(), "text");
  heap_free(heap, heap_alloc_continuation(heap, taken));
  collect_now();
  EXPECT_EQ(heap.live_count, 1u);
  const HeapKey third = heap_alloc_continuation(heap, taken);
  ASSERT_NE(heap_get_as<Continuation>(heap, third), nullptr);
  EXPECT_EQ(heap_get_as<Continuation>(heap, third), taken) << "a new record is answered too";
  EXPECT_TRUE(heap_get_as<Continuation>(heap, third)->values.empty());
}

TEST_F(HeapTest, StaleAndForeignKeysReadAsNothing) {
  const Value a = insert_string(heap, "a");
  const HeapKey cases[] = {
      {a.as.key.index, a.as.key.version + 2}, // a later version
      {a.as.key.index, 0},                    // an even version never names an object
      {99, 1},                                // beyond the table
      {0xFFFFFFFFu, 1},
  };
  for (const HeapKey& k : cases) {
    EXPECT_EQ(heap_get(heap, k), nullptr) << k.index << "v" << k.version;
    EXPECT_EQ(heap_entry(heap, k), nullptr);
  }
  EXPECT_NE(heap_get(heap, a.as.key), nullptr);
}

TEST_F(HeapTest, AMovedHeapKeepsItsObjectsAndTheSourceStartsOver) {
  const Value a = insert_string(heap, "a");
  Heap moved = std::move(heap);
  ASSERT_NE(heap_get_as<StringObject>(moved, a), nullptr);
  EXPECT_EQ(moved.root_source, &roots);
  EXPECT_EQ(heap_get(heap, a.as.key), nullptr);
  EXPECT_EQ(heap.live_count, 0u);
  EXPECT_EQ(insert_string(heap, "b").as.key, (HeapKey{1, 1})) << "slot 0 stays the sentinel";
}

// ---------------------------------------------------------------------------------------------
// When collections run

TEST_F(HeapTest, NoCollectionWhileANativeFunctionRuns) {
  NativeCallScope native(heap);
  for (int i = 0; i < 3000; ++i)
    heap_alloc(heap, HeapObject(Atom{Value::nil()}));
  EXPECT_EQ(heap.collections, 0u);
  EXPECT_EQ(heap.live_count, 3000u);
}

TEST_F(HeapTest, NoCollectionWithoutARootSource) {
  heap.root_source = nullptr;
  heap.gc_threshold = 0;
  for (int i = 0; i < 10; ++i)
    heap_alloc(heap, HeapObject(Atom{Value::nil()}));
  EXPECT_EQ(heap.collections, 0u);
  EXPECT_EQ(heap.live_count, 10u);
}

TEST_F(HeapTest, CollectsWhenTheLiveCountReachesTheThreshold) {
  for (int i = 0; i < 1022; ++i)
    roots.values.push_back(insert_string(heap, "x"));
  // The 1023rd object is allocated with 1022 live, the 1024th with 1023 live: neither collects
  // (outside the stress build); the next allocation, with 1024 live, does.
  roots.values.push_back(Value::object(heap_alloc(heap, HeapObject(Atom{}))));
  roots.values.push_back(Value::object(heap_alloc(heap, HeapObject(Atom{}))));
  EXPECT_EQ(heap.collections, gc_stress_mode() ? 2u : 0u);
  EXPECT_EQ(heap.live_count, 1024u);
  roots.values.push_back(Value::object(heap_alloc(heap, HeapObject(Atom{}))));
  EXPECT_EQ(heap.collections, gc_stress_mode() ? 3u : 1u);
  EXPECT_EQ(heap.live_count, 1025u);
  EXPECT_EQ(heap.gc_threshold, 2048u);
}

// A charge brings the collection as close as the next allocation, never past it, and a refund
// never wraps the threshold around.
TEST_F(HeapTest, ChargesMoveTheThresholdWithinItsRange) {
  struct Case {
    std::uint32_t live;
    std::uint32_t threshold;
    std::size_t charge;
    std::size_t refund;
    std::uint32_t after_charge;
    std::uint32_t after_refund;
  };
  const Case cases[] = {
      {100, 1024, 24, 24, 1000, 1024},
      {100, 1024, 5000, 5000, 100, 5100},
      {2000, 1024, 10, 0, 1024, 1024},
      {0, 0xFFFFFFF0u, 0, 100, 0xFFFFFFF0u, 0xFFFFFFFFu},
      {0, 1024, 0, std::size_t{1} << 40, 1024, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charge);
    Heap h;
    h.live_count = c.live;
    h.gc_threshold = c.threshold;
    heap_charge(h, c.charge);
    EXPECT_EQ(h.gc_threshold, c.after_charge);
    heap_refund(h, c.refund);
    EXPECT_EQ(h.gc_threshold, c.after_refund);
    h.live_count = 0; // nothing was inserted
  }
}

TEST_F(HeapTest, ThresholdAfterACollection) {
  struct Case {
    int survivors;
    std::uint32_t threshold;
  };
  // A small heap may double (the threshold never below 1024); past 65536 survivors the heap
  // grows by half of them, and by no less than 65536.
  const Case cases[] = {{600, 1200},          {100, 1024},          {512, 1024},
                        {513, 1026},          {0, 1024},            {65536, 131072},
                        {100000, 165536},     {131072, 196608},     {200000, 300000}};
  for (const Case& c : cases) {
    Heap h;
    std::vector<HeapKey> keep;
    for (int i = 0; i < std::max(1500, c.survivors + 1000); ++i) {
      const Value v = insert_string(h, "x");
      if (i < c.survivors) keep.push_back(v.as.key);
    }
    heap_collect(h, keep);
    EXPECT_EQ(h.live_count, static_cast<std::uint32_t>(c.survivors));
    EXPECT_EQ(h.gc_threshold, c.threshold) << c.survivors << " survivors";
  }
}

// The pause between collections follows what the last one cost: a large live structure that
// is traced at every collection spaces them out, a heap of small objects is collected as often
// as its live count says. A vector of numbers is traced in full once; later collections skip
// its storage, so it costs them next to nothing and does not space them out.
TEST_F(HeapTest, CollectionsArePacedByTheWorkOfTheLastOne) {
  if (gc_stress_mode()) GTEST_SKIP() << "stress mode collects at every allocation";
  struct Case {
    const char* what;
    std::int64_t vector_length; // of a live vector; 0 for none
    bool references;            // its elements: a key to one live atom each, or numbers
    int allocations;            // of garbage, after the first collection
    std::uint64_t min_collections;
    std::uint64_t max_collections;
  };
  const Case cases[] = {
      {"nothing live", 0, false, 200000, 180, 200},
      {"a live vector of 100 numbers", 100, false, 200000, 180, 200},
      {"a live vector of 2M numbers", 2000000, false, 200000, 0, 0},
      // After the first 250,000 allocations (the first trace's pace), as if nothing were live.
      {"a live vector of 2M numbers, more allocations", 2000000, false, 1000000, 600, 740},
      {"a live vector of 2M references", 2000000, true, 400000, 0, 0},
      {"a live vector of 2M references, more allocations", 2000000, true, 2000000, 3, 5},
  };
  for (const Case& c : cases) {
    Heap h;
    TestRoots r;
    h.root_source = &r;
    if (c.vector_length > 0) {
      const Value atom = Value::object(heap_insert(h, HeapObject(Atom{})));
      ValueVector items;
      for (std::int64_t i = 0; i < c.vector_length; ++i)
        items.push_back_mut(c.references ? atom : Value::from_int(i));
      r.values.push_back(Value::object(heap_insert(h, HeapObject(SeqObject{items, true}))));
    }
    std::vector<HeapKey> keys;
    r.append_roots(keys);
    heap_collect(h, std::move(keys));
    const std::uint64_t first = h.collections;
    for (int i = 0; i < c.allocations; ++i)
      heap_alloc(h, HeapObject(Atom{Value::from_int(i)}));
    const std::uint64_t n = h.collections - first;
    EXPECT_GE(n, c.min_collections) << c.what;
    EXPECT_LE(n, c.max_collections) << c.what;
    // Garbage never outgrows its bound: the first trace's pace, or the usual doubling.
    const std::int64_t traced = c.references ? 2 * c.vector_length : c.vector_length;
    EXPECT_LE(h.live_count, std::max<std::int64_t>(2048, traced / 8 + 1024)) << c.what;
  }
}

// A few objects that own large storage bring the next collection forward by their bytes: a loop
// that makes a big vector or string and drops it keeps memory in proportion to what is live,
// however few objects it makes. Storage shared with a live version is made once and never counts
// again, so versions of a large live vector that differ by an element collect no sooner than
// small objects would.
TEST_F(HeapTest, CollectionsArePacedByTheBytesObjectsOwn) {
  if (gc_stress_mode()) GTEST_SKIP() << "stress mode collects at every allocation";
  constexpr std::uint64_t kMB = std::uint64_t{1} << 20;
  // 4M numbers, some 70 MB of nodes; made only for the cases that keep it, since what the process
  // holds widens every heap's allowance.
  std::optional<ValueVector> big;
  const std::string text(4 * kMB, 'x');
  struct Case {
    const char* what;
    bool keep_big;                        // the big vector stays live throughout
    std::function<HeapObject(int)> make;  // one object per round, dropped at once
    int rounds;
    std::uint64_t min_collections;
    std::uint64_t max_collections;
  };
  const Case cases[] = {
      {"vectors of 500k numbers, nothing else live", false,
       [](int) {
         ValueVector v;
         for (std::int64_t i = 0; i < 500000; ++i)
           v.push_back_mut(Value::from_int(i));
         return HeapObject(SeqObject{std::move(v), true});
       },
       200, 40, 100},
      {"strings of 4 MB, nothing else live", false,
       [&](int) { return HeapObject(StringObject{*SmallString::from(text)}); }, 200, 15, 50},
      // The live vector widens the allowance to its own size.
      {"strings of 4 MB beside a live 70 MB vector", true,
       [&](int) { return HeapObject(StringObject{*SmallString::from(text)}); }, 200, 5, 15},
      // Fewer versions than the object pace allows, so that only bytes could call for a collection.
      {"versions of the live vector, one element apart", true,
       [&](int i) { return HeapObject(SeqObject{big->set(i, Value::nil()), true}); }, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    Heap h;
    TestRoots r;
    h.root_source = &r;
    if (c.keep_big) {
      if (!big) {
        big.emplace();
        for (std::int64_t i = 0; i < 4000000; ++i)
          big->push_back_mut(Value::from_int(i));
      }
      r.values.push_back(Value::object(heap_insert(h, HeapObject(SeqObject{*big, true}))));
    }
    std::vector<HeapKey> keys;
    r.append_roots(keys);
    heap_collect(h, std::move(keys));
    const std::uint64_t first = h.collections;
    const std::uint64_t held_before = storage_bytes_held();
    std::uint64_t most = 0;
    for (int i = 0; i < c.rounds; ++i) {
      heap_alloc(h, c.make(i));
      most = std::max(most, storage_bytes_held());
    }
    const std::uint64_t n = h.collections - first;
    EXPECT_GE(n, c.min_collections) << c.what;
    EXPECT_LE(n, c.max_collections) << c.what;
    // At most the allowance (the floor, or what was held) piles up, plus the object being made.
    const std::uint64_t allowance = std::max(kByteFloor, held_before);
    EXPECT_LE(most, held_before + allowance + 16 * kMB) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// What keeps an object alive

TEST_F(HeapTest, AStaleKeyInsideAListKeepsNothingAlive) {
  const Value x = insert_string(heap, "x");
  heap_collect(heap, {});
  const Value y = insert_string(heap, "y"); // reuses x's slot with a new version
  ASSERT_EQ(y.as.key.index, x.as.key.index);
  const Value list = insert_seq(heap, {x}, false);
  heap_collect(heap, keys_of({list}));
  EXPECT_TRUE(live(heap, list));
  EXPECT_FALSE(live(heap, y));
}

TEST_F(HeapTest, CyclesAreReclaimedWhenUnreachable) {
  const Value atom = insert_atom(heap, Value::nil());
  const Value list = insert_seq(heap, {atom}, false);
  heap_get_mut_as<Atom>(heap, atom.as.key)->value = list;

  heap_collect(heap, keys_of({atom}));
  EXPECT_TRUE(live(heap, atom));
  EXPECT_TRUE(live(heap, list));
  EXPECT_EQ(heap.live_count, 2u);
  EXPECT_FALSE(heap.slots.is_marked(atom.as.key.index)) << "marks are cleared by the sweep";
  EXPECT_FALSE(heap.slots.is_marked(list.as.key.index));

  heap_collect(heap, {});
  EXPECT_FALSE(live(heap, atom));
  EXPECT_FALSE(live(heap, list));
  EXPECT_EQ(heap.live_count, 0u);
}

// Marking looks at keys a few at a time after it has taken them off its work list: whatever the
// fan-out around that batch, with the same object named many times, stale keys and cycles
// among the keys, exactly what is reachable survives.
TEST_F(HeapTest, MarkingKeepsExactlyWhatIsReachableWhateverTheFanOut) {
  struct Case {
    std::size_t roots;  // lists named by the roots
    std::size_t width;  // atoms per list
    bool repeat;        // every list also names the first list's atoms
    bool stale;         // each list also holds a key to an object freed before
    bool cycle;         // each list's last atom names the next list, the last one the first
  };
  const Case cases[] = {
      {1, 0, false, false, false}, {1, 1, false, false, false}, {1, 7, false, false, false},
      {1, 8, false, false, false}, {1, 9, false, false, false}, {3, 8, true, false, false},
      {7, 9, false, true, false},  {9, 16, true, true, true},   {40, 3, false, false, true},
      {2, 300, true, true, true},
  };
  for (const Case& c : cases) {
    heap_collect(heap, {});
    const Value gone = insert_string(heap, "gone");
    heap_collect(heap, {});
    ASSERT_FALSE(live(heap, gone));
    std::vector<Value> lists;
    std::vector<Value> atoms0;
    std::vector<Value> all;
    for (std::size_t i = 0; i < c.roots; ++i) {
      std::vector<Value> items;
      for (std::size_t j = 0; j < c.width; ++j) {
        const Value a = insert_atom(heap, insert_string(heap, std::to_string(i * 1000 + j)));
        items.push_back(a);
        all.push_back(a);
        all.push_back(heap_get_as<Atom>(heap, a)->value);
        if (i == 0) atoms0.push_back(a);
      }
      if (c.repeat) items.insert(items.end(), atoms0.begin(), atoms0.end());
      if (c.stale) items.push_back(gone);
      lists.push_back(insert_seq(heap, items, false));
      all.push_back(lists.back());
    }
    if (c.cycle && c.width > 0) {
      for (std::size_t i = 0; i < c.roots; ++i) {
        const Value last = heap_get_as<SeqObject>(heap, lists[i])->items[c.width - 1];
        heap_get_mut_as<Atom>(heap, last.as.key)->value = lists[(i + 1) % c.roots];
      }
    }
    // Garbage beside it, shaped alike.
    for (std::size_t j = 0; j < c.width + 3; ++j)
      insert_seq(heap, {insert_atom(heap, Value::from_int(static_cast<std::int64_t>(j)))});
    std::vector<HeapKey> roots;
    for (const Value& l : lists)
      append_value_root(roots, l);
    if (c.stale) append_value_root(roots, gone);
    heap_collect(heap, roots);
    std::size_t alive = 0;
    for (const Value& v : all)
      alive += live(heap, v) ? 1 : 0;
    // A cycle's atoms dropped their strings for the next list.
    const std::size_t strings_replaced = c.cycle && c.width > 0 ? c.roots : 0;
    EXPECT_EQ(alive, all.size() - strings_replaced)
        << c.roots << "x" << c.width << (c.repeat ? " repeat" : "") << (c.stale ? " stale" : "")
        << (c.cycle ? " cycle" : "");
    EXPECT_EQ(heap.live_count, all.size() - strings_replaced) << c.roots << "x" << c.width;
  }
}

// A long vector naming a few objects over and over, objects whose slots share the low bits of
// their index, and stale keys to the very slots live objects took since: every live object it
// names survives, whatever order they come in, and nothing else does.
TEST_F(HeapTest, LongVectorsOfRepeatedObjectsKeepEachOfThem) {
  struct Case {
    std::size_t distinct; // objects named
    std::size_t length;   // elements
    std::size_t stride;   // index step between objects named, so that many share low bits
  };
  const Case cases[] = {{1, 500, 1}, {32, 5000, 1}, {70, 700, 1}, {8, 400, 64}, {5, 127, 64}};
  for (const Case& c : cases) {
    heap_collect(heap, {});
    std::vector<Value> made;
    for (std::size_t i = 0; i < c.distinct * c.stride; ++i)
      made.push_back(insert_string(heap, "s" + std::to_string(i)));
    std::vector<Value> named;
    for (std::size_t i = 0; i < made.size(); i += c.stride)
      named.push_back(made[i]);
    // Each named object's stale twin: a key of its index from before the slot was taken again.
    std::vector<Value> stale;
    for (const Value& v : named) {
      Value old = v;
      old.as.key.version -= 2;
      stale.push_back(old);
    }
    std::vector<Value> items;
    std::vector<bool> is_used(named.size(), false);
    for (std::size_t i = 0; i < c.length; ++i) {
      const std::size_t k = (i * 7 + i / 3) % named.size();
      const bool old = i % 5 == 4;
      items.push_back(old ? stale[k] : named[k]);
      if (!old) is_used[k] = true;
    }
    const Value vec = insert_seq(heap, items);
    heap_collect(heap, keys_of({vec}));
    std::size_t alive = 0;
    for (const Value& v : named)
      alive += live(heap, v) ? 1 : 0;
    std::size_t alive_used = 0;
    for (std::size_t k = 0; k < named.size(); ++k)
      alive_used += is_used[k] && live(heap, named[k]) ? 1 : 0;
    const std::size_t used = static_cast<std::size_t>(std::count(is_used.begin(), is_used.end(), true));
    EXPECT_EQ(alive_used, used) << c.distinct << " in " << c.length;
    EXPECT_EQ(alive, used) << c.distinct << " in " << c.length;
    EXPECT_EQ(heap.live_count, used + 1) << c.distinct << " in " << c.length;
  }
}

// Every kind of reference the collector follows, one row each: the container is the only root;
// the target survives through it and goes with it.
TEST_F(HeapTest, EveryReferenceKindKeepsItsTargetAlive) {
  using Build = std::function<HeapObject(Value target)>;
  auto k = [](Value v) { return v.as.key; };
  auto optic = [](OpticKind kind) { return HeapObject(Optic{std::move(kind)}); };
  struct Case {
    const char* name;
    Build build;
  };
  const Case cases[] = {
      {"seq element",
       [](Value t) {
         return HeapObject(SeqObject{ValueVector().push_back(Value::from_int(1)).push_back(t), 0});
       }},
      {"set element", [](Value t) { return HeapObject(SetObject{ValueSet().insert(t)}); }},
      {"map key",
       [](Value t) { return HeapObject(MapObject{ValueMap().insert(t, Value::nil())}); }},
      {"map value",
       [](Value t) { return HeapObject(MapObject{ValueMap().insert(Value::from_int(1), t)}); }},
      {"closure capture",
       [](Value t) {
         return HeapObject(Closure{FunctionRef::plain(0, 0, 0), {t}});
       }},
      {"continuation value",
       [](Value t) {
         Continuation c;
         c.values = {Value::nil(), t};
         return HeapObject(std::move(c));
       }},
      {"continuation frame closure",
       [&](Value t) {
         Continuation c;
         c.frames.push_back(CallFrame{});
         CallFrame f;
         f.closure = k(t);
         c.frames.push_back(f);
         return HeapObject(std::move(c));
       }},
      {"continuation handler closure",
       [&](Value t) {
         Continuation c;
         SavedHandlerEntry e;
         e.closure = k(t);
         c.handlers.push_back(e);
         return HeapObject(std::move(c));
       }},
      {"continuation handler dispatch map",
       [&](Value t) {
         Continuation c;
         SavedHandlerEntry e;
         e.dispatch_map = k(t);
         c.handlers.push_back(e);
         return HeapObject(std::move(c));
       }},
      {"atom", [](Value t) { return HeapObject(Atom{t}); }},
      {"key box", [](Value t) { return HeapObject(KeyBox{t}); }},
      {"variant field",
       [](Value t) {
         return HeapObject(Variant{{Value::nil(), t}, VariantTag::make(0, 1)});
       }},
      {"optic key", [&](Value t) { return optic({OpticKind::Key{k(t)}}); }},
      {"optic filtered", [&](Value t) { return optic({OpticKind::Filtered{k(t)}}); }},
      {"optic when", [&](Value t) { return optic({OpticKind::When{k(t)}}); }},
      {"optic first", [&](Value t) { return optic({OpticKind::First{k(t)}}); }},
      {"optic not-key", [&](Value t) { return optic({OpticKind::NotKey{k(t)}}); }},
      {"optic compose step",
       [&](Value t) {
         return optic({OpticKind::Compose{{HeapKey{}, k(t)}}});
       }},
      {"optic lens getter",
       [&](Value t) {
         return optic({OpticKind::Lens{k(t), HeapKey{}}});
       }},
      {"optic lens setter",
       [&](Value t) {
         return optic({OpticKind::Lens{HeapKey{}, k(t)}});
       }},
      {"optic key-compare box",
       [&](Value t) {
         return optic({OpticKind::KeyCompare{CompareOp::Gt, k(t), Value::from_int(1)}});
       }},
      {"optic key-compare literal",
       [&](Value t) {
         return optic({OpticKind::KeyCompare{CompareOp::Eq, HeapKey{}, t}});
       }},
  };
  for (const Case& c : cases) {
    Heap h;
    const Value target = insert_string(h, "target");
    const Value container = Value::object(heap_insert(h, c.build(target)));
    heap_collect(h, keys_of({container}));
    EXPECT_TRUE(live(h, target)) << c.name;
    heap_collect(h, {});
    EXPECT_FALSE(live(h, target)) << c.name;
    EXPECT_FALSE(live(h, container)) << c.name;
  }
}

TEST_F(HeapTest, KindsWithoutReferencesTraceNothing) {
  const Value s = insert_string(heap, "s");
  std::vector<HeapKey> work;
  trace_object(HeapObject(StringObject{}), work);
  trace_object(HeapObject(ClosureTemplate{FunctionRef::plain(0, 0, 0)}), work);
  trace_object(HeapObject(Effect{{EffectOp{7, 1}}, 3, 0}), work);
  trace_object(HeapObject(RegexObject{}), work);
  for (OpticKind kind :
       {OpticKind{OpticKind::Index{1}}, OpticKind{OpticKind::Slice{1, 2}},
        OpticKind{OpticKind::Each{}}, OpticKind{OpticKind::Vals{}}, OpticKind{OpticKind::Keys{}},
        OpticKind{OpticKind::Deep{}}, OpticKind{OpticKind::Some{}}}) {
    trace_object(HeapObject(Optic{kind}), work);
  }
  trace_object(HeapObject(Atom{Value::from_int(3)}), work);
  EXPECT_TRUE(work.empty());
  EXPECT_TRUE(live(heap, s));
}

TEST_F(HeapTest, RootSourceScopesAndPendingObjectsAreRoots) {
  const Value by_source = insert_string(heap, "by source");
  const Value by_scope = insert_string(heap, "by scope");
  const Value by_pending = insert_string(heap, "by pending object");
  const Value unrooted = insert_string(heap, "unrooted");
  roots.values = {by_source};
  heap.gc_threshold = 0; // the next allocation collects
  Value seq;
  {
    RootScope scope(heap);
    scope.add(by_scope);
    seq = Value::object(
        heap_alloc(heap, HeapObject(SeqObject{ValueVector().push_back(by_pending), true})));
    EXPECT_EQ(heap.collections, 1u);
    EXPECT_TRUE(live(heap, by_source));
    EXPECT_TRUE(live(heap, by_scope));
    EXPECT_TRUE(live(heap, by_pending));
    EXPECT_FALSE(live(heap, unrooted));
  }
  EXPECT_TRUE(heap.temp_roots.empty());
  heap.gc_threshold = 0;
  EXPECT_TRUE(collect_if_due(heap));
  EXPECT_TRUE(live(heap, by_source));
  EXPECT_FALSE(live(heap, by_scope));
  EXPECT_FALSE(live(heap, seq));
}

// A field set anew in a record that another version shares: the new version is one copy of the
// shared node with that one value replaced in its place, and the old version keeps every value.
TEST(FlatMapOfValues, AFieldReplacedInASharedNodeLeavesTheOtherVersionAsItWas) {
  const unsigned most = ValueMap::flat_max();
  for (unsigned size : {1u, 2u, 7u, most}) {
    ValueMap old;
    for (unsigned k = 0; k < size; ++k)
      old.insert_mut(Value::keyword(100 + k), Value::from_int(k));
    ASSERT_TRUE(old.is_flat()) << size;
    for (unsigned at = 0; at < size; ++at) {
      // Two fields set in one go, as `(assoc m :a x :b y)` sets them: a copy, then a change of it.
      const unsigned other = (at + 1) % size;
      ValueMap fresh = old.insert(Value::keyword(100 + at), Value::from_int(-1));
      fresh.insert_mut(Value::keyword(100 + other), Value::from_int(other == at ? -1 : -2));
      ASSERT_TRUE(fresh.is_flat()) << size << ' ' << at;
      ASSERT_EQ(fresh.size(), size);
      unsigned k = 0;
      for (const auto& [key, value] : fresh) {
        const std::int64_t want = k == at ? -1 : k == other ? -2 : std::int64_t{k};
        EXPECT_TRUE(key_equal(key, Value::keyword(100 + k))) << size << ' ' << at << ' ' << k;
        EXPECT_TRUE(key_equal(value, Value::from_int(want))) << size << ' ' << at << ' ' << k;
        ++k;
      }
      k = 0;
      for (const auto& [key, value] : old) {
        EXPECT_TRUE(key_equal(key, Value::keyword(100 + k))) << size << ' ' << at;
        EXPECT_TRUE(key_equal(value, Value::from_int(k))) << size << ' ' << at;
        ++k;
      }
    }
  }
}

// A map made straight into a vacant slot (`assoc`'s way) is any other allocation: the lowest
// vacant slot, or, when a collection is due first, its entries rooted through it.
TEST_F(HeapTest, AMapAllocatedInPlaceTakesTheLowestVacantSlotOrIsRootedThroughACollection) {
  struct Row {
    const char* what;
    bool collection_due;
  };
  for (const Row row : {Row{"a vacant slot", false}, Row{"a collection first", true}}) {
    heap = Heap();
    heap.root_source = &roots;
    const Value kept = insert_string(heap, "kept");
    const Value dead = insert_string(heap, "dead");
    const Value held = insert_string(heap, "held by the map only");
    roots.values = {kept};
    {
      RootScope scope(heap);
      scope.add(held);
      heap_collect(heap, keys_of({kept}));
    }
    ASSERT_FALSE(live(heap, dead)) << row.what;
    ValueMap map = ValueMap().insert(Value::keyword(1), held).insert(Value::keyword(2), kept);
    if (row.collection_due) heap.gc_threshold = 0;
    const std::uint64_t collections = heap.collections;
    const Value made = Value::object(heap_alloc_map(heap, std::move(map)));
    // The stress mode collects at every allocation.
    if (!heap.stress) {
      EXPECT_EQ(heap.collections, collections + (row.collection_due ? 1 : 0)) << row.what;
    }
    EXPECT_EQ(made.as.key.index, dead.as.key.index) << row.what;
    EXPECT_TRUE(live(heap, held)) << row.what;
    const MapObject* object = heap_get_as<MapObject>(heap, made);
    ASSERT_NE(object, nullptr) << row.what;
    ASSERT_EQ(object->map.size(), 2u) << row.what;
    EXPECT_TRUE(key_equal(*object->map.find(Value::keyword(1)), held)) << row.what;
    EXPECT_TRUE(key_equal(*object->map.find(Value::keyword(2)), kept)) << row.what;
    EXPECT_EQ(heap.live_count, 3u) << row.what;
  }
}

TEST_F(HeapTest, MarkingADeepChainUsesNoNativeStack) {
  // Far deeper than any native recursion could go.
  Value v = Value::nil();
  constexpr int kDepth = 300000;
  for (int i = 0; i < kDepth; ++i)
    v = (i % 2 == 0) ? insert_seq(heap, {v}) : insert_atom(heap, v);
  const Value orphan = insert_string(heap, "orphan");
  heap_collect(heap, keys_of({v}));
  EXPECT_EQ(heap.live_count, static_cast<std::uint32_t>(kDepth));
  EXPECT_FALSE(live(heap, orphan));
}

TEST_F(HeapTest, SharedVectorStorageIsTracedOnceAndKeepsEveryElement) {
  // Forty self-concatenations share their nodes: 3 * 2^40 elements in a few kilobytes. Marking
  // walks the distinct nodes; walking the elements would not finish.
  const Value a = insert_string(heap, "a");
  const Value b = insert_string(heap, "b");
  const Value c = insert_string(heap, "c");
  const Value abc[] = {a, b, c};
  ValueVector doubled = ValueVector::from_range(std::begin(abc), std::end(abc));
  for (int i = 0; i < 40; ++i)
    doubled = doubled.concat(doubled);
  ASSERT_EQ(doubled.size(), std::size_t{3} << 40);
  const Value big = Value::object(heap_insert(heap, HeapObject(SeqObject{doubled, true})));
  const Value orphan = insert_string(heap, "orphan");
  heap_collect(heap, keys_of({big}));
  for (const Value& v : {big, a, b, c})
    EXPECT_TRUE(live(heap, v));
  EXPECT_FALSE(live(heap, orphan));
  // The next collection is paced by the elements actually looked at, not by the vector's length:
  // counted by length, it would wait for billions of allocations while garbage piled up.
  EXPECT_LT(heap.gc_threshold, 1u << 20);

  // A version that hides a prefix of shared storage (a `rest` of a long list) must not stop the
  // version that sees it from keeping those elements, whichever of the two is traced first.
  std::vector<Value> strings;
  ValueVector all;
  for (int i = 0; i < 5000; ++i) {
    strings.push_back(insert_string(heap, "s" + std::to_string(i)));
    all.push_back_mut(strings.back());
  }
  const Value whole = Value::object(heap_insert(heap, HeapObject(SeqObject{all, false})));
  const Value rest = Value::object(heap_insert(heap, HeapObject(SeqObject{all.drop(1000), false})));
  for (const bool rest_first : {true, false}) {
    heap_collect(heap, rest_first ? keys_of({rest, whole}) : keys_of({whole, rest}));
    int kept = 0;
    for (const Value& s : strings)
      kept += live(heap, s) ? 1 : 0;
    EXPECT_EQ(kept, 5000) << (rest_first ? "rest first" : "whole first");
  }
}

// Marking skips the nodes of a map or set found to hold no reference, and a version that shares
// those nodes and adds a reference of its own still keeps its object, whichever is traced first.
TEST_F(HeapTest, MapsAndSetsOfPlainValuesAreSkippedYetTheirVersionsKeepTheirObjects) {
  ValueMap numbers;
  ValueSet members;
  for (int i = 0; i < 5000; ++i) {
    numbers.insert_mut(Value::from_int(i), Value::from_int(2 * i));
    members.insert_mut(Value::from_int(i));
  }
  const Value map = Value::object(heap_insert(heap, HeapObject(MapObject{numbers})));
  const Value set = Value::object(heap_insert(heap, HeapObject(SetObject{members})));
  heap_collect(heap, keys_of({map, set}));
  const Value key = insert_string(heap, "key");
  const Value value = insert_string(heap, "value");
  const Value element = insert_string(heap, "element");
  const Value map2 = Value::object(heap_insert(
      heap, HeapObject(MapObject{numbers.insert(Value::from_int(17), value).insert(key, value)})));
  const Value set2 = Value::object(heap_insert(heap, HeapObject(SetObject{members.insert(element)})));
  for (const bool old_first : {true, false}) {
    heap_collect(heap, old_first ? keys_of({map, set, map2, set2}) : keys_of({map2, set2, map, set}));
    for (const Value& v : {key, value, element})
      EXPECT_TRUE(live(heap, v)) << (old_first ? "old first" : "new first");
  }
  heap_collect(heap, keys_of({map, set}));
  for (const Value& v : {map2, set2, key, value, element})
    EXPECT_FALSE(live(heap, v));
}

// Vector objects grown one element at a time, the way `conj` in a loop grows them, and branched:
// each version keeps its own elements through collections, and an element that only a dead
// version held is not kept alive by the storage it shares with a live one. The slots of dead
// versions are handed out again, to sequences and to other kinds. In collector stress mode
// every allocation collects first.
TEST_F(HeapTest, VectorsGrownAndBranchedKeepTheirOwnElements) {
  auto text = [&](const Value& v) -> std::string {
    const StringObject* s = heap_get_as<StringObject>(heap, v);
    return s != nullptr ? std::string(s->text.view()) : "<dead>";
  };
  auto texts = [&](const Value& seq) {
    std::vector<std::string> out;
    for (const Value& v : heap_get_as<SeqObject>(heap, seq)->items)
      out.push_back(text(v));
    return out;
  };
  auto with = [](std::vector<std::string> xs, std::initializer_list<const char*> more) {
    xs.insert(xs.end(), more.begin(), more.end());
    return xs;
  };
  // Pushes a new string onto the vector `from`, both rooted as the value stack roots them.
  auto push = [&](const Value& from, std::string_view s) {
    const Value x = insert_string(heap, s);
    roots.values.push_back(x);
    const HeapKey k = heap_alloc_vector_pushed(heap, heap_get_as<SeqObject>(heap, from)->items, x);
    roots.values.pop_back();
    return Value::object(k);
  };
  for (const int n : {0, 1, 5, 31, 32, 33, 100, 2000}) {
    roots.values.clear();
    Value v0 = insert_seq(heap, {});
    std::vector<std::string> m0;
    for (int i = 0; i < n; ++i) {
      roots.values = {v0};
      v0 = push(v0, "e" + std::to_string(i));
      m0.push_back("e" + std::to_string(i));
    }
    roots.values = {v0};
    const Value v1 = push(v0, "a");
    roots.values.push_back(v1);
    const Value v2 = push(v0, "b");
    roots.values.push_back(v2);
    const Value v3 = push(v1, "c");
    roots.values.push_back(v3);
    collect_now();
    EXPECT_EQ(texts(v0), m0) << n;
    EXPECT_EQ(texts(v1), with(m0, {"a"})) << n;
    EXPECT_EQ(texts(v2), with(m0, {"b"})) << n;
    EXPECT_EQ(texts(v3), with(m0, {"a", "c"})) << n;

    // Only v1 and v3 held "a" and "c"; v0's chunk still holds "a" past its own end.
    const Value a = heap_get_as<SeqObject>(heap, v3)->items[static_cast<std::size_t>(n)];
    roots.values = {v0, v2};
    collect_now();
    EXPECT_FALSE(live(heap, v1)) << n;
    EXPECT_FALSE(live(heap, a)) << n;
    const Value atom = insert_atom(heap, Value::from_int(n));
    roots.values.push_back(atom);
    const Value v4 = push(v0, "d");
    roots.values.push_back(v4);
    collect_now();
    EXPECT_EQ(texts(v0), m0) << n;
    EXPECT_EQ(texts(v2), with(m0, {"b"})) << n;
    EXPECT_EQ(texts(v4), with(m0, {"d"})) << n;
    ASSERT_NE(heap_get_as<Atom>(heap, atom), nullptr) << n;
    EXPECT_EQ(heap_get_as<Atom>(heap, atom)->value.as.integer, n) << n;
  }
}

// Views made by dropping from the front, the way `rest` and `drop` make them, in the vacant slot
// a dead sequence or an object of another kind left: each shows its own elements and flag through
// collections, its source is untouched, and an element only the dropped prefix held dies once
// nothing else holds it. In collector stress mode every allocation collects first.
TEST_F(HeapTest, DroppedViewsKeepTheirOwnElements) {
  auto texts = [&](const Value& seq) { return element_texts(heap, seq); };
  auto dropped = [&](const Value& from, std::size_t n) {
    const SeqObject* seq = heap_get_as<SeqObject>(heap, from);
    return Value::object(heap_alloc_seq_dropped(heap, seq->items, n, seq->is_vector));
  };
  for (const bool is_vector : {false, true}) {
    for (const int size : {0, 1, 2, 32, 33, 100, 3000}) {
      for (const int n : {0, 1, 31, 32, 33, 1500, 2999, 3000, 4000}) {
        roots.values.clear();
        collect_now();
        // Dead objects of both kinds leave vacant slots for the views to take.
        insert_seq(heap, {insert_string(heap, "dead")});
        insert_atom(heap, Value::nil());
        std::vector<Value> items;
        std::vector<std::string> all;
        for (int i = 0; i < size; ++i) {
          all.push_back("e" + std::to_string(i));
          items.push_back(insert_string(heap, all.back()));
        }
        const Value source = insert_seq(heap, items, is_vector);
        const Value first = size > 0 ? items.front() : Value::nil();
        items.clear();
        roots.values = {source};
        collect_now();
        const Value view = dropped(source, static_cast<std::size_t>(n));
        roots.values.push_back(view);
        const Value twice = dropped(view, 1);
        roots.values.push_back(twice);
        collect_now();
        const auto rest_of = [&](std::size_t k) {
          return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(k, all.size())),
                                          all.end());
        };
        const std::string at = std::to_string(is_vector) + " " + std::to_string(size) + " " +
                               std::to_string(n);
        EXPECT_EQ(texts(source), all) << at;
        EXPECT_EQ(texts(view), rest_of(static_cast<std::size_t>(n))) << at;
        EXPECT_EQ(texts(twice), rest_of(static_cast<std::size_t>(n) + 1)) << at;
        EXPECT_EQ(heap_get_as<SeqObject>(heap, view)->is_vector, is_vector) << at;
        EXPECT_EQ(heap_get_as<SeqObject>(heap, twice)->is_vector, is_vector) << at;
        // Without its source, the first element lives on only in a view that still shows it
        // (a tree keeps the prefix it hides until a walk cuts it off: chunks alone are exact).
        roots.values = {view, twice};
        collect_now();
        EXPECT_EQ(texts(view), rest_of(static_cast<std::size_t>(n))) << at;
        if (size > 0 && size <= 32) EXPECT_EQ(live(heap, first), n == 0) << at;
      }
    }
  }
}

// Vector objects with elements set anew, the way `assoc` sets them, made in the vacant slot a
// dead object left: for every shape a vector takes on either side of a chunk or a tree level
// (grown at the back, or cut from the front so that the tree hides a prefix), the new version
// shows each write and the old one, kept or made again from the new, still shows what it had.
// An element only a dead version held dies. In collector stress mode every allocation collects
// first.
TEST_F(HeapTest, VectorsSetAnewKeepEveryVersion) {
  auto texts = [&](const Value& seq) { return element_texts(heap, seq); };
  // Sets each (index, text) in order on `from`; the new strings are rooted as the value stack
  // roots the arguments.
  auto set = [&](const Value& from, const std::vector<std::pair<std::size_t, std::string>>& w) {
    const std::size_t base = roots.values.size();
    for (const auto& [i, t] : w) {
      roots.values.push_back(Value::from_int(static_cast<std::int64_t>(i)));
      roots.values.push_back(insert_string(heap, t));
    }
    const HeapKey k = heap_alloc_vector_set(heap, heap_get_as<SeqObject>(heap, from)->items,
                                            roots.values.data() + base, w.size());
    roots.values.resize(base);
    return Value::object(k);
  };
  for (const std::size_t n : {1, 31, 32, 33, 63, 64, 65, 1055, 1056, 1057, 3000}) {
    for (const std::size_t cut : {0, 40}) {
      roots.values.clear();
      collect_now();
      // Dead objects of two kinds leave vacant slots for the new versions to take.
      insert_seq(heap, {insert_string(heap, "dead")});
      insert_atom(heap, Value::nil());
      std::vector<Value> items;
      std::vector<std::string> m0;
      for (std::size_t i = 0; i < n + cut; ++i)
        items.push_back(insert_string(heap, "e" + std::to_string(i)));
      Value v0 = insert_seq(heap, items);
      items.clear();
      if (cut != 0) {
        roots.values = {v0};
        v0 = Value::object(
            heap_alloc_seq_dropped(heap, heap_get_as<SeqObject>(heap, v0)->items, cut, true));
      }
      for (std::size_t i = cut; i < n + cut; ++i)
        m0.push_back("e" + std::to_string(i));
      roots.values = {v0};
      collect_now();
      const std::string at = std::to_string(n) + " " + std::to_string(cut);
      ASSERT_EQ(texts(v0), m0) << at;

      const std::size_t mid = n / 2, last = n - 1;
      const Value v1 = set(v0, {{last, "a"}});
      roots.values.push_back(v1);
      // Two writes to one leaf and one elsewhere: the second finds the path its own.
      const Value v2 = set(v1, {{0, "b"}, {mid, "c"}, {0, "d"}});
      roots.values.push_back(v2);
      const Value v3 = set(v0, {{mid, "e"}});
      roots.values.push_back(v3);
      collect_now();
      std::vector<std::string> m1 = m0, m2, m3 = m0;
      m1[last] = "a";
      m2 = m1;
      m2[0] = "b";
      m2[mid] = "c";
      m2[0] = "d";
      m3[mid] = "e";
      EXPECT_EQ(texts(v0), m0) << at;
      EXPECT_EQ(texts(v1), m1) << at;
      EXPECT_EQ(texts(v2), m2) << at;
      EXPECT_EQ(texts(v3), m3) << at;

      // Without v1, its "a" lives on in v2 (unless overwritten there); v3's "e" only in v3.
      const Value e = heap_get_as<SeqObject>(heap, v3)->items[mid];
      roots.values = {v0, v2};
      collect_now();
      EXPECT_FALSE(live(heap, v1)) << at;
      EXPECT_FALSE(live(heap, v3)) << at;
      EXPECT_FALSE(live(heap, e)) << at;
      EXPECT_EQ(texts(v0), m0) << at;
      EXPECT_EQ(texts(v2), m2) << at;
      // Set back to the old version's elements, a version equals it again.
      const Value back = set(v2, {{0, m0[0]}, {mid, m0[mid]}, {last, m0[last]}});
      roots.values.push_back(back);
      collect_now();
      EXPECT_EQ(texts(back), m0) << at;
      EXPECT_EQ(texts(v2), m2) << at;
    }
  }
}

// A sequence's list-or-vector flag lives in its items' tail padding and an entry's cached hash
// and flags are packed after the object: no change of the items (growing into a tree, sharing,
// emptying, swapping) and no move of the object may touch the bytes beside them.
TEST_F(HeapTest, PackedFlagsSurviveEveryChangeOfWhatIsBesideThem) {
  auto longer = [](std::size_t n) {
    ValueVector v;
    for (std::size_t i = 0; i < n; ++i)
      v.push_back_mut(Value::from_int(static_cast<std::int64_t>(i)));
    return v;
  };
  const ValueVector big = longer(3000);
  struct Case {
    const char* what;
    std::function<void(ValueVector&)> change;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"copied from a tree", [&](ValueVector& v) { v = big; }, 3000},
      {"moved from a tree", [&](ValueVector& v) { v = longer(100); }, 100},
      {"grown into a tree", [](ValueVector& v) {
         for (int i = 0; i < 70; ++i)
           v.push_back_mut(Value::from_int(i));
       }, 72},
      {"grown at the front", [](ValueVector& v) {
         for (int i = 0; i < 40; ++i)
           v.push_front_mut(Value::from_int(i));
       }, 42},
      {"dropped from the front", [&](ValueVector& v) {
         v = big;
         for (int i = 0; i < 1500; ++i)
           v.pop_front_mut();
       }, 1500},
      {"an element replaced", [](ValueVector& v) { v.set_mut(1, Value::nil()); }, 2},
      {"swapped", [&](ValueVector& v) {
         ValueVector other = big;
         v.swap(other);
       }, 3000},
      {"emptied", [](ValueVector& v) { v.reset(); }, 0},
      {"sliced", [&](ValueVector& v) { v = big.slice(10, 20); }, 10},
      {"concatenated", [&](ValueVector& v) { v = v.concat(big); }, 3002},
  };
  for (const bool is_vector : {false, true}) {
    for (const Case& c : cases) {
      SeqObject seq{ints({1, 2}), is_vector};
      c.change(seq.items);
      EXPECT_EQ(seq.is_vector, is_vector) << c.what;
      EXPECT_EQ(seq.items.size(), c.size) << c.what;
      EXPECT_GE(seq.items.check_invariants(), 0) << c.what;

      // The same change on the object in a slot, then the object moved into another slot.
      const std::optional<std::uint64_t> hash =
          is_vector ? std::optional<std::uint64_t>(0x8000'0000'0000'0001u) : std::nullopt;
      const HeapKey k = heap_insert_entry(
          heap, HeapEntry{hash, HeapObject(SeqObject{ints({1, 2}), is_vector}),
                          InternRecord::ByIdentity});
      c.change(heap_get_mut_as<SeqObject>(heap, k)->items);
      HeapSlot& s = heap.slots[k.index];
      HeapEntry moved{s.entry.cached_hash, std::move(s.entry.object), s.entry.record};
      EXPECT_EQ(std::optional<std::uint64_t>(s.entry.cached_hash), hash) << c.what;
      const HeapKey k2 = heap_insert_entry(heap, std::move(moved));
      const HeapEntry* e = heap_entry(heap, k2);
      EXPECT_EQ(e->object.get_if<SeqObject>()->is_vector, is_vector) << c.what;
      EXPECT_EQ(e->object.get_if<SeqObject>()->items.size(), c.size) << c.what;
      EXPECT_EQ(std::optional<std::uint64_t>(e->cached_hash), hash) << c.what;
      EXPECT_EQ(e->record, InternRecord::ByIdentity) << c.what;
    }
  }
}

TEST_F(HeapTest, RemapRewritesEveryHandle) {
  const Value old_target = insert_string(heap, "old");
  const Value new_target = insert_string(heap, "new");
  HeapObject map(MapObject{ValueMap().insert(old_target, old_target)});
  HeapObject compose(Optic{OpticKind{OpticKind::Compose{{old_target.as.key, HeapKey{5, 1}}}}});
  auto remap = [&](HeapKey k) -> std::optional<HeapKey> {
    if (k == old_target.as.key) return new_target.as.key;
    return std::nullopt;
  };
  remap_object_handles(map, remap);
  remap_object_handles(compose, remap);
  const ValueMap& m = map.get_if<MapObject>()->map;
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first.as.key, new_target.as.key);
  EXPECT_EQ(m.begin()->second.as.key, new_target.as.key);
  const auto& steps = std::get<OpticKind::Compose>(compose.get_if<Optic>()->kind.data).steps;
  EXPECT_EQ(steps[0], new_target.as.key);
  EXPECT_EQ(steps[1], (HeapKey{5, 1})) << "keys the map does not name stay";
}

// ---------------------------------------------------------------------------------------------
// Hash-consing

class HashConsTest : public HeapTest {};

TEST_F(HashConsTest, EqualSequencesShareOneObjectWhileLive) {
  const Value a = *alloc_seq(heap, ints({1, 2}), true);
  roots.values.push_back(a);
  const Value b = *alloc_seq(heap, ints({1, 2}), true);
  const Value list = *alloc_seq(heap, ints({1, 2}), false);
  roots.values.push_back(list);
  EXPECT_EQ(a.as.key, b.as.key);
  EXPECT_NE(a.as.key, list.as.key) << "the list/vector flag is part of the content";
  EXPECT_TRUE(heap_entry(heap, a.as.key)->cached_hash.has_value());
}

TEST_F(HashConsTest, AFreedInternedObjectLeavesTheTable) {
  const Value a = *alloc_seq(heap, ints({1, 2}), true);
  heap_collect(heap, {});
  EXPECT_FALSE(live(heap, a));
  EXPECT_EQ(heap.intern_seq.size(), 0u);
  const Value b = *alloc_seq(heap, ints({1, 2}), true);
  EXPECT_NE(a.as.key, b.as.key);
  EXPECT_TRUE(live(heap, b));
}

TEST_F(HashConsTest, SurvivorsStayInTheTableAfterACollection) {
  const Value a = *alloc_seq(heap, ints({3}), true);
  roots.values.push_back(a);
  heap_collect(heap, keys_of({a}));
  EXPECT_EQ(alloc_seq(heap, ints({3}), true)->as.key, a.as.key);
}

// The sweep drops the dead from the intern tables and keeps their survivors; after an entry was
// stored with a cached hash but not recorded (as a copy of a machine moves them) it rebuilds the
// tables from the survivors' slots instead, once. Either way every survivor, and nothing dead,
// is found again, among plain objects and across collections.
TEST_F(HashConsTest, TheSweepRecordsEverySurvivorAgain) {
  struct Case {
    const char* what;
    int kept;       // recorded sequences that stay live
    int dropped;    // recorded sequences that die
    int unrecorded; // live entries stored with their hash but in no table
  };
  const Case cases[] = {
      {"nothing recorded survives", 0, 40, 0},
      {"survivors among the dead", 25, 40, 0},
      {"every recorded object survives", 30, 0, 0},
      {"entries the tables do not know yet", 10, 20, 5},
      {"only such entries", 0, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Heap fresh;
    heap = std::move(fresh);
    heap.root_source = &roots;
    roots.values.clear();
    std::vector<Value> kept;
    for (int i = 0; i < c.kept + c.dropped; ++i) {
      // Plain objects between the recorded ones, dead and alive.
      roots.values.push_back(Value::object(heap_insert(heap, HeapObject(Atom{}))));
      heap_insert(heap, HeapObject(Atom{}));
      const Value v = *alloc_seq(heap, ints({i, i + 1}), true);
      if (i < c.kept) {
        roots.values.push_back(v);
        kept.push_back(v);
      }
    }
    for (int i = 0; i < c.unrecorded; ++i) {
      const std::int64_t n = 1000 + i;
      const std::uint64_t hash =
          **hash_heap_object(heap, HeapObject(SeqObject{ints({n}), true}));
      HeapEntry entry{hash, HeapObject(SeqObject{ints({n}), true})};
      const Value v = Value::object(heap_insert_entry(heap, std::move(entry)));
      roots.values.push_back(v);
      kept.push_back(v);
    }
    for (int round = 0; round < 2; ++round) {
      collect_now();
      EXPECT_EQ(heap.intern_seq.size(), kept.size()) << "round " << round;
      for (const Value& v : kept) {
        ASSERT_TRUE(live(heap, v));
        const SeqObject& seq = *heap_get_as<SeqObject>(heap, v);
        EXPECT_EQ(*find_interned(heap, HeapObject(SeqObject{seq.items, true})), v.as.key)
            << "round " << round;
      }
    }
    for (int i = c.kept; i < c.kept + c.dropped; ++i)
      EXPECT_FALSE(find_interned(heap, HeapObject(SeqObject{ints({i, i + 1}), true}))->has_value());
  }
}

// Dropping entries in place keeps every other entry between its home and the next empty entry,
// where lookups stop: runs of one hash, runs that wrap past the table's end, runs of several
// hashes that overlap, each with different entries dropped. Entries that always stay keep the
// table at its size, so that what the removals left is what the lookups see.
TEST(InternTableTest, RetainKeepsEveryOtherEntryFindable) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> hashes; // of the keys 1, 2, ... in order of insertion
    std::function<bool(std::uint32_t)> keep;
  };
  const std::uint64_t last = 63; // the last entry of a table of 64
  const std::vector<std::uint64_t> wrapping = {last, last, last, 0, last, 1, 0, last};
  const std::vector<std::uint64_t> mixed = {5, 6, 5, 7, 6, 5, 8, 5, 6, 40, 41, 40, 5, 7};
  const std::vector<Case> cases = {
      {"one hash, the first dropped", std::vector<std::uint64_t>(14, 9),
       [](std::uint32_t k) { return k != 1; }},
      {"one hash, every other dropped", std::vector<std::uint64_t>(14, 9),
       [](std::uint32_t k) { return k % 2 == 0; }},
      {"wrapping, the first two dropped", wrapping, [](std::uint32_t k) { return k > 2; }},
      {"wrapping, those at home dropped", wrapping,
       [](std::uint32_t k) { return k != 1 && k != 4; }},
      {"overlapping runs, one hash dropped", mixed,
       [&](std::uint32_t k) { return mixed[k - 1] != 5; }},
      {"overlapping runs, the odd keys dropped", mixed, [](std::uint32_t k) { return k % 2 == 0; }},
      {"everything dropped", mixed, [](std::uint32_t) { return false; }},
      {"nothing dropped", mixed, [](std::uint32_t) { return true; }},
  };
  constexpr std::uint32_t kStaying = 17;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint64_t> hashes = c.hashes;
    for (std::uint32_t i = 0; i < kStaying; ++i)
      hashes.push_back(20 + i);
    const auto keeps = [&](std::uint32_t index) {
      return index > c.hashes.size() || c.keep(index);
    };
    InternTable table;
    for (std::size_t i = 0; i < hashes.size(); ++i)
      table.add(hashes[i], HeapKey{static_cast<std::uint32_t>(i + 1), 1});
    table.retain([&](HeapKey k) { return keeps(k.index); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      const std::uint32_t index = static_cast<std::uint32_t>(i + 1);
      std::size_t seen = 0;
      table.for_each(hashes[i], [&](HeapKey k) {
        seen += k.index == index;
        return false;
      });
      EXPECT_EQ(seen, keeps(index) ? 1u : 0u) << "key " << index;
      kept += keeps(index);
    }
    EXPECT_EQ(table.size(), kept);
  }
}

TEST_F(HashConsTest, PayloadsWithoutStructuralHashAreNeverShared) {
  const Value f = insert_closure(heap);
  roots.values.push_back(f);
  const Value s1 = *alloc_set(heap, ValueSet().insert(f));
  roots.values.push_back(s1);
  const Value s2 = *alloc_set(heap, ValueSet().insert(f));
  roots.values.push_back(s2);
  EXPECT_NE(s1.as.key, s2.as.key);
  EXPECT_FALSE(heap_entry(heap, s1.as.key)->cached_hash.has_value());
  EXPECT_FALSE(hash_value_structural(heap, s1)->has_value());

  // Without content identity such a set is its own canonical key: it matches exactly itself.
  EXPECT_EQ(canonical_key(heap, s1)->as.key, s1.as.key);
  const ValueMap m = *map_insert_value(heap, ValueMap(), s1, Value::from_int(1));
  ASSERT_TRUE(map_lookup_value(heap, m, s1)->has_value());
  EXPECT_EQ(map_lookup_value(heap, m, s1)->value().as.integer, 1);
  EXPECT_FALSE(map_lookup_value(heap, m, s2)->has_value());
}

// Two disjoint, equally large sets of the integers 0, 1, 2, ... whose contributions XOR to the same
// value. Set and map hashes combine their elements by XOR, so unequal ones collide by linear
// algebra over GF(2): eliminating (contribution, 1) finds a dependency of even size, and its two
// halves are the answer.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>
xor_twins(const std::function<std::uint64_t(std::int64_t)>& contribution) {
  struct Row {
    std::uint64_t bits = 0;
    bool parity = false;
    std::vector<bool> uses;
  };
  std::vector<std::optional<Row>> basis(65); // by leading bit, 64 the parity
  for (std::int64_t i = 0;; ++i) {
    Row r{contribution(i), true, std::vector<bool>(static_cast<std::size_t>(i) + 1)};
    r.uses[static_cast<std::size_t>(i)] = true;
    for (int bit = 64; bit >= 0; --bit) {
      const bool set = bit == 64 ? r.parity : ((r.bits >> bit) & 1) != 0;
      if (!set) continue;
      if (!basis[static_cast<std::size_t>(bit)]) {
        basis[static_cast<std::size_t>(bit)] = r;
        break;
      }
      const Row& b = *basis[static_cast<std::size_t>(bit)];
      r.bits ^= b.bits;
      r.parity = r.parity != b.parity;
      for (std::size_t j = 0; j < b.uses.size(); ++j)
        r.uses[j] = r.uses[j] != b.uses[j];
    }
    if (r.bits != 0 || r.parity) continue;
    std::vector<std::int64_t> all;
    for (std::size_t j = 0; j < r.uses.size(); ++j) {
      if (r.uses[j]) all.push_back(static_cast<std::int64_t>(j));
    }
    const auto half = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
    return {{all.begin(), half}, {half, all.end()}};
  }
}

TEST_F(HashConsTest, UnequalPayloadsUnderOneHashAllKeepTheirTwins) {
  // Each builds its payload from the integers, in the order given, through the intern path,
  // or as a plain object when `plain`.
  struct Case {
    const char* name;
    std::function<std::uint64_t(std::int64_t)> contribution;
    std::function<Value(const std::vector<std::int64_t>&, bool plain)> make;
    const InternTable& table;
  };
  auto h = [&](Value v) { return **hash_value_structural(heap, v); };
  const std::vector<Case> cases = {
      {"set", [&](std::int64_t i) { return h(Value::from_int(i)); },
       [&](const std::vector<std::int64_t>& xs, bool plain) {
         ValueSet s;
         for (std::int64_t x : xs)
           s.insert_mut(Value::from_int(x));
         if (plain) return Value::object(heap_insert(heap, HeapObject(SetObject{s})));
         return *alloc_set(heap, s);
       },
       heap.intern_set},
      {"map", [&](std::int64_t i) { return h(Value::from_int(i)) * 31 + h(Value::nil()); },
       [&](const std::vector<std::int64_t>& xs, bool plain) {
         ValueMap m;
         for (std::int64_t x : xs)
           m.insert_mut(Value::from_int(x), Value::nil());
         if (plain) return Value::object(heap_insert(heap, HeapObject(MapObject{m})));
         return *alloc_map(heap, m);
       },
       heap.intern_map},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [xs, ys] = xor_twins(c.contribution);
    ASSERT_FALSE(xs.empty());
    const Value a = c.make(xs, false);
    roots.values.push_back(a);
    const Value b = c.make(ys, false);
    roots.values.push_back(b);
    ASSERT_EQ(h(a), h(b)) << "the two payloads collide";
    ASSERT_NE(a.as.key, b.as.key);
    EXPECT_FALSE(*values_equal_for_intern(heap, a, b));
    EXPECT_EQ(c.table.count(h(a)), 2u);

    std::vector<std::int64_t> xs_reversed(xs.rbegin(), xs.rend());
    EXPECT_EQ(c.make(xs_reversed, false).as.key, a.as.key) << "the first one is found";
    EXPECT_EQ(c.make(ys, false).as.key, b.as.key);
    // As keys, equal payloads made apart are one.
    const ValueSet members = *set_insert_value(heap, ValueSet(), a);
    EXPECT_TRUE(*set_contains(heap, members, c.make(xs, true)));
    EXPECT_FALSE(*set_contains(heap, members, c.make(ys, true)));

    heap_collect(heap, keys_of({a, b}));
    EXPECT_EQ(c.make(xs, false).as.key, a.as.key) << "after the tables are rebuilt";
    EXPECT_EQ(c.make(ys, false).as.key, b.as.key);
    EXPECT_EQ(c.table.count(h(a)), 2u);
  }
}

TEST_F(HashConsTest, PayloadsHoldingNaNsDoNotPileUpUnderOneHash) {
  // Every [NaN] is unequal to every other, and [[NaN]] made of distinct inner vectors are
  // unequal too, all under one structural hash. Those of the first kind are never recorded;
  // those of the second are recorded apart, each found again through its own inner vector.
  const Value nan = Value::from_float(std::nan(""));
  const std::size_t before = heap.intern_seq.size();
  std::vector<Value> inner, outer;
  for (int i = 0; i < 50; ++i) {
    inner.push_back(*alloc_seq(heap, ValueVector().push_back(nan), true));
    roots.values.push_back(inner.back());
    outer.push_back(*alloc_seq(heap, ValueVector().push_back(inner.back()), true));
    roots.values.push_back(outer.back());
  }
  EXPECT_EQ(heap.intern_seq.size(), before + outer.size());
  const std::uint64_t shared = **hash_value_structural(heap, outer[0]);
  EXPECT_EQ(heap.intern_seq.count(shared), 0u);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "as made" : "after a collection");
    for (std::size_t i = 0; i < outer.size(); ++i) {
      EXPECT_NE(inner[i].as.key, inner[(i + 1) % inner.size()].as.key);
      EXPECT_NE(outer[i].as.key, outer[(i + 1) % outer.size()].as.key);
      EXPECT_EQ(**hash_value_structural(heap, outer[i]), shared);
      const Value again = *alloc_seq(heap, ValueVector().push_back(inner[i]), true);
      EXPECT_EQ(again.as.key, outer[i].as.key);
      const Value plain = insert_seq(heap, {inner[i]});
      roots.values.push_back(plain);
      EXPECT_EQ(canonical_key(heap, plain)->as.key, outer[i].as.key);
      // Wrapped once more, the hash names the inner vector through the outer one.
      const Value wrapped = *alloc_seq(heap, ValueVector().push_back(plain), false);
      roots.values.push_back(wrapped);
      EXPECT_EQ(alloc_seq(heap, ValueVector().push_back(outer[i]), false)->as.key, wrapped.as.key);
    }
    std::vector<HeapKey> keys;
    roots.append_roots(keys);
    heap_collect(heap, std::move(keys));
  }
}

TEST_F(HashConsTest, StructuralHashesIgnoreIterationOrderAndCrossNoKinds) {
  ValueSet s1, s2;
  for (int i = 0; i < 20; ++i)
    s1.insert_mut(Value::from_int(i));
  for (int i = 19; i >= 0; --i)
    s2.insert_mut(Value::from_int(i));
  EXPECT_EQ(**hash_heap_object(heap, HeapObject(SetObject{s1})),
            **hash_heap_object(heap, HeapObject(SetObject{s2})));
  EXPECT_NE(**hash_value_structural(heap, Value::from_int(1)),
            **hash_value_structural(heap, Value::from_float(1.0)));
  // A string hashes by its text, whether hash-consed or not.
  const Value plain = insert_string(heap, "abc");
  const Value interned = Value::object(intern_string(heap, *SmallString::from("abc")));
  EXPECT_NE(plain.as.key, interned.as.key);
  EXPECT_EQ(**hash_value_structural(heap, plain), **hash_value_structural(heap, interned));
}

TEST_F(HashConsTest, StringsAndVariantsIntern) {
  const HeapKey a = intern_string(heap, *SmallString::from("a longer text than inline"));
  const HeapKey b = intern_string(heap, *SmallString::from("a longer text than inline"));
  EXPECT_EQ(a, b);
  const Value v1 = *alloc_variant(heap, {Value::from_int(1)}, VariantTag::make(3, 1));
  roots.values.push_back(v1);
  const Value v2 = *alloc_variant(heap, {Value::from_int(1)}, VariantTag::make(3, 1));
  const Value v3 = *alloc_variant(heap, {Value::from_int(1)}, VariantTag::make(3, 2));
  EXPECT_EQ(v1.as.key, v2.as.key);
  EXPECT_NE(v1.as.key, v3.as.key);
}

// A text read by position carries its count and offset table; neither takes part in hashing,
// equality or hash-consing: the text interns to the same object as the same text never read.
TEST_F(HashConsTest, StringsInternAlikeWhetherReadByPositionOrNot) {
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "\xC3\xA9\xF0\x9F\x98\x80"; // é and a 4-byte face: an offset table once read
  for (const std::string& t : {text, std::string(200, 'a'), std::string("\xC3\xA9t\xC3\xA9")}) {
    SCOPED_TRACE(t.size());
    SmallString read = *SmallString::from(t);
    (void)read.offset_of_scalar(read.scalar_count() - 1);
    const Value plain = insert_string(heap, t);
    roots.values.push_back(plain);
    const Value measured = Value::object(heap_insert(heap, HeapObject(StringObject{read})));
    roots.values.push_back(measured);
    EXPECT_EQ(**hash_value_structural(heap, plain), **hash_value_structural(heap, measured));
    const HeapKey a = intern_string(heap, read);
    const HeapKey b = intern_string(heap, *SmallString::from(t));
    EXPECT_EQ(a, b);
    EXPECT_EQ(*string_view_of(heap, Value::object(a)), t);
  }
}

// A string of one ASCII character is allocated as the canonical object for its text; every other
// text, one wider character included, is a new plain object. Either way the text, equality,
// structural hash and canonical key are the same as for a plain string of that text.
TEST_F(HashConsTest, OneAsciiCharacterIsAllocatedCanonical) {
  struct Case {
    std::string text;
    bool shared;
  };
  const Case cases[] = {
      {"a", true},          {"\x7F", true},          {std::string(1, '\0'), true},
      {"", false},          {"ab", false},           {"\xC3\xA9", false}, // é: two bytes
      {"\xC2\x80", false}, // the first character past ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    const Value first = *alloc_string(heap, c.text);
    roots.values.push_back(first);
    const Value again = *alloc_string_from_slice(heap, c.text.data(), c.text.size());
    roots.values.push_back(again);
    EXPECT_EQ(first.as.key == again.as.key, c.shared);
    EXPECT_EQ(heap_entry(heap, first.as.key)->cached_hash.has_value(), c.shared);
    const Value plain = insert_string(heap, c.text);
    roots.values.push_back(plain);
    EXPECT_TRUE(*values_equal(heap, first, plain));
    EXPECT_TRUE(*values_equal(heap, plain, again));
    EXPECT_EQ(**hash_value_structural(heap, first), **hash_value_structural(heap, plain));
    EXPECT_EQ(*string_view_of(heap, first), c.text);
    // Whichever form enters a map first, both find the same key.
    const Value key = *canonical_key(heap, plain);
    roots.values.push_back(key);
    EXPECT_EQ(key.as.key == first.as.key, c.shared);
    EXPECT_EQ(canonical_key(heap, first)->as.key, key.as.key);
  }
  const Value a = *alloc_string(heap, "a");
  const Value b = *alloc_string(heap, "b");
  EXPECT_FALSE(*values_equal(heap, a, b));
  EXPECT_FALSE(*values_equal(heap, a, *alloc_string(heap, "ab")));
}

// The heap's table of one-character strings is no root: a character nothing holds is collected,
// and the next allocation of it makes a new canonical object, also after its slot went to another
// string. One that is held stays the answer across collections and a move of the heap.
TEST_F(HashConsTest, OneCharacterStringsComeAndGoWithCollections) {
  const Value held = *alloc_string(heap, "h");
  roots.values.push_back(held);
  const Value dropped = *alloc_string(heap, "d");
  collect_now();
  EXPECT_FALSE(live(heap, dropped));
  EXPECT_TRUE(live(heap, held));
  // The freed slot is reused first, by another string.
  const Value squatter = *alloc_string(heap, "dd");
  roots.values.push_back(squatter);
  const Value remade = *alloc_string(heap, "d");
  roots.values.push_back(remade);
  EXPECT_NE(remade.as.key, squatter.as.key);
  EXPECT_EQ(*string_view_of(heap, remade), "d");
  EXPECT_TRUE(heap_entry(heap, remade.as.key)->cached_hash.has_value());
  EXPECT_EQ(alloc_string(heap, "h")->as.key, held.as.key);
  EXPECT_EQ(alloc_string(heap, "d")->as.key, remade.as.key);
  Heap moved(std::move(heap));
  EXPECT_EQ(alloc_string(moved, "h")->as.key, held.as.key);
  // The emptied heap starts its table over.
  EXPECT_EQ(*string_view_of(heap, *alloc_string(heap, "h")), "h");
}

TEST_F(HashConsTest, DeepUnsharedNestingIsAnOrderlyError) {
  Value v = Value::nil();
  for (int i = 0; i < 50000; ++i)
    v = insert_seq(heap, {v});
  roots.values.push_back(v);
  Guarded<Value> k = canonical_key(heap, v);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error(), ValueFault::TooDeep);
  EXPECT_FALSE(find_canonical_key(heap, v).has_value());
  EXPECT_FALSE(hash_value_structural(heap, v).has_value());
}

TEST_F(HashConsTest, SharedStructureHashesAndCanonicalisesOncePerObject) {
  // [t t] nested sixty times: 2^60 paths to the leaf. Built twice as distinct objects, and once
  // more with the very last leaf changed.
  auto tree = [&](std::int64_t last_leaf) {
    Value t = insert_seq(heap, {Value::from_int(1)});
    Value odd = insert_seq(heap, {Value::from_int(last_leaf)});
    for (int i = 0; i < 60; ++i) {
      t = insert_seq(heap, {t, t});
      odd = insert_seq(heap, {t, odd});
    }
    roots.values.push_back(odd);
    return odd;
  };
  const Value a = tree(1);
  const Value b = tree(1);
  const Value c = tree(2);
  ASSERT_NE(a.as.key, b.as.key);
  EXPECT_EQ(**hash_value_structural(heap, a), **hash_value_structural(heap, b));
  EXPECT_NE(**hash_value_structural(heap, a), **hash_value_structural(heap, c));
  EXPECT_TRUE(*values_equal_for_intern(heap, a, b));
  EXPECT_FALSE(*values_equal_for_intern(heap, a, c));
  const Value ka = *canonical_key(heap, a);
  roots.values.push_back(ka);
  EXPECT_EQ(canonical_key(heap, b)->as.key, ka.as.key);
  EXPECT_NE(canonical_key(heap, c)->as.key, ka.as.key);
  const ValueSet set = *set_insert_value(heap, ValueSet(), a);
  EXPECT_TRUE(*set_contains(heap, set, b));
  EXPECT_FALSE(*set_contains(heap, set, c));
}

// ---------------------------------------------------------------------------------------------
// Canonical keys, maps and sets

class KeysTest : public HeapTest {};

TEST_F(KeysTest, ValuesThatAreTheirOwnCanonicalForm) {
  const Value closure = insert_closure(heap);
  const Value atom = insert_atom(heap, Value::from_int(1));
  const Value stale = insert_string(heap, "gone");
  roots.values = {closure, atom};
  heap_collect(heap, keys_of({closure, atom}));
  const Value cases[] = {Value::nil(),
                         Value::keyword(4),
                         Value::from_int(7),
                         Value::from_float(std::nan("")),
                         closure,
                         atom,
                         stale,
                         Value::native_fn(3)};
  for (const Value& v : cases) {
    const Value c = *canonical_key(heap, v);
    EXPECT_TRUE(key_equal(c, v) || (v.is_float() && std::isnan(c.as.floating)));
    ASSERT_TRUE(find_canonical_key(heap, v)->has_value());
  }
}

TEST_F(KeysTest, EqualStringsBecomeOneKey) {
  const Value a = insert_string(heap, "k");
  const Value b = insert_string(heap, "k");
  roots.values = {a, b};
  const Value ca = *canonical_key(heap, a);
  roots.values.push_back(ca);
  const Value cb = *canonical_key(heap, b);
  EXPECT_NE(a.as.key, b.as.key);
  EXPECT_EQ(ca.as.key, cb.as.key);
  const Value both[] = {a, b};
  EXPECT_EQ(build_set_from_values(heap, both)->size(), 1u);
}

TEST_F(KeysTest, UnsharedCollectionsAsKeysActByContent) {
  const Value v1 = ints_vector(heap, {1, 2});
  const Value v2 = ints_vector(heap, {1, 2});
  roots.values = {v1, v2};
  const ValueMap m = *map_insert_value(heap, ValueMap(), v1, Value::from_int(10));
  const Value stored = m.begin()->first;
  EXPECT_NE(stored.as.key, v1.as.key) << "the key is replaced by its hash-consed equal";
  EXPECT_TRUE(heap_entry(heap, stored.as.key)->cached_hash.has_value());
  EXPECT_EQ(map_lookup_value(heap, m, v2)->value().as.integer, 10);
  const Value list = ints_vector(heap, {1, 2}, false);
  EXPECT_FALSE(map_lookup_value(heap, m, list)->has_value());
}

TEST_F(KeysTest, NumbersOfDifferentKindsAreDifferentKeys) {
  struct Case {
    Value inserted;
    Value looked_up;
  };
  const Case cases[] = {
      {Value::from_int(1), Value::from_float(1.0)},
      {Value::from_ratio_unchecked(1, 2), Value::from_float(0.5)},
      {Value::from_float(0.0), Value::from_float(-0.0)},
  };
  for (const Case& c : cases) {
    const ValueMap m = *map_insert_value(heap, ValueMap(), c.inserted, Value::from_int(1));
    EXPECT_TRUE(map_lookup_value(heap, m, c.inserted)->has_value());
    EXPECT_FALSE(map_lookup_value(heap, m, c.looked_up)->has_value());
  }
}

TEST_F(KeysTest, NaNKeysNeverMatch) {
  const Value nan = Value::from_float(std::nan(""));
  ValueMap m = *map_insert_value(heap, ValueMap(), nan, Value::from_int(1));
  m = *map_insert_value(heap, m, nan, Value::from_int(2));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_FALSE(map_lookup_value(heap, m, nan)->has_value());
}

TEST_F(KeysTest, SetMembershipGoesThroughTheCanonicalTwin) {
  const Value a = insert_string(heap, "a");
  roots.values = {a};
  const Value one[] = {a};
  const ValueSet s = *build_set_from_values(heap, one);
  const Value other_a = insert_string(heap, "a");
  const Value b = insert_string(heap, "b");
  roots.values.push_back(other_a);
  roots.values.push_back(b);
  const std::uint32_t live_before = heap.live_count;
  EXPECT_TRUE(*set_contains(heap, s, other_a));
  EXPECT_FALSE(*set_contains(heap, s, b));
  EXPECT_FALSE(*set_contains(heap, s, Value::from_int(1)));
  EXPECT_EQ(heap.live_count, live_before) << "lookups never allocate";
  EXPECT_EQ(heap.intern_string.size(), 1u);
}

TEST_F(KeysTest, LookupOfAKeyWithoutTwinIsAbsentAndAllocatesNothing) {
  const Value k = insert_string(heap, "k");
  roots.values = {k};
  const ValueMap m = *map_insert_value(heap, ValueMap(), k, Value::from_int(1));
  const Value fresh = ints_vector(heap, {4, 5, 6});
  roots.values.push_back(fresh);
  const std::uint32_t live_before = heap.live_count;
  EXPECT_FALSE(map_lookup_value(heap, m, fresh)->has_value());
  EXPECT_EQ(heap.live_count, live_before);
  EXPECT_EQ(map_remove_value(heap, m, fresh)->size(), 1u);
  EXPECT_EQ(map_remove_value(heap, m, insert_string(heap, "k"))->size(), 0u);
}

TEST_F(KeysTest, InsertingOverAKeyReplacesItsValueInANewMap) {
  const ValueMap m1 = *map_insert_value(heap, ValueMap(), Value::keyword(1), Value::from_int(1));
  const ValueMap m2 = *map_insert_value(heap, m1, Value::keyword(1), Value::from_int(2));
  EXPECT_EQ(m1.find(Value::keyword(1))->as.integer, 1);
  EXPECT_EQ(m2.find(Value::keyword(1))->as.integer, 2);
  EXPECT_EQ(m2.size(), 1u);
}

TEST_F(KeysTest, BuildersKeepTheirInputsAliveAcrossCollections) {
  // A literal map whose key needs a canonical copy while a collection is due: the closure value
  // referenced only by the builder's input must survive into the map.
  const Value key = ints_vector(heap, {7, 8});
  const Value closure = insert_closure(heap);
  heap.gc_threshold = 0;
  const Value pairs[] = {key, closure, Value::from_int(1), Value::from_int(2)};
  const ValueMap m = *build_map_from_pairs(heap, pairs);
  EXPECT_GE(heap.collections, 1u);
  EXPECT_TRUE(live(heap, closure));
  // The map is no root: its keys are held while an equal vector is made to look one up.
  roots.values.clear();
  for (const auto& entry : m)
    roots.values.push_back(entry.first);
  const Value twin = ints_vector(heap, {7, 8});
  roots.values.push_back(twin);
  const Value* stored = m.find(*canonical_key(heap, twin));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->as.key, closure.as.key);
}

TEST_F(KeysTest, AStringWithoutTwinBecomesItsOwnCanonicalKey) {
  // Made canonical in place: no object made, nothing collected though a collection is due, and
  // every later string of the text, however made, finds it.
  const Value a = insert_string(heap, "a longer key than fits inline");
  const Value short_one = insert_string(heap, "k");
  roots.values = {a, short_one};
  heap.gc_threshold = 0;
  const std::uint32_t live_before = heap.live_count;
  for (const Value& s : {a, short_one}) {
    EXPECT_EQ(canonical_key(heap, s)->as.key, s.as.key);
    EXPECT_TRUE(heap_entry(heap, s.as.key)->cached_hash.has_value());
    EXPECT_EQ(canonical_key(heap, s)->as.key, s.as.key);
  }
  EXPECT_EQ(heap.live_count, live_before);
  EXPECT_EQ(heap.collections, 0u);
  const Value b = insert_string(heap, "a longer key than fits inline");
  roots.values.push_back(b);
  EXPECT_EQ(canonical_key(heap, b)->as.key, a.as.key);
  EXPECT_FALSE(heap_entry(heap, b.as.key)->cached_hash.has_value());
  EXPECT_EQ(intern_string(heap, *SmallString::from("k")), short_one.as.key);
  // A map keyed by it answers lookups with other strings of the text.
  const ValueMap m = *map_insert_value(heap, ValueMap(), a, Value::from_int(1));
  EXPECT_EQ((*map_lookup_value(heap, m, b))->as.integer, 1);
  // Once it is gone, the next string of the text becomes the canonical one.
  roots.values = {b};
  heap.gc_threshold = kInitialGcThreshold;
  heap_collect(heap, keys_of({b}));
  EXPECT_FALSE(live(heap, a));
  EXPECT_EQ(canonical_key(heap, b)->as.key, b.as.key);
  EXPECT_EQ(intern_string(heap, *SmallString::from("a longer key than fits inline")), b.as.key);
}

// A monitor that lets two questions pass and stops the walk at the third.
struct StopAtThirdQuestion final : WalkMonitor {
  int asked = 0;
  bool stop_walk() override { return ++asked >= 3; }
};

TEST_F(KeysTest, BuildersFromManyValuesStopWhenTheMonitorSaysSo) {
  // `(apply hash-map ...)` and `(apply hash-set ...)` hand the builders millions of values.
  std::vector<Value> values;
  for (std::int64_t i = 0; i < 100000; ++i)
    values.push_back(Value::from_int(i));
  for (const bool as_map : {true, false}) {
    SCOPED_TRACE(as_map ? "map" : "set");
    StopAtThirdQuestion monitor;
    heap.walk_monitor = &monitor;
    std::optional<ValueFault> fault;
    if (as_map) {
      if (Guarded<ValueMap> m = build_map_from_pairs(heap, values); !m) fault = m.error();
    } else {
      if (Guarded<ValueSet> s = build_set_from_values(heap, values); !s) fault = s.error();
    }
    heap.walk_monitor = nullptr;
    EXPECT_EQ(fault, ValueFault::Interrupted);
    EXPECT_EQ(monitor.asked, 3);
  }
  // Without a monitor the same values build in full.
  EXPECT_EQ(build_map_from_pairs(heap, values)->size(), 50000u);
  EXPECT_EQ(build_set_from_values(heap, values)->size(), 100000u);
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(SmallStringTest, StorageFollowsTheByteLength) {
  struct Case {
    std::string text;
    bool inline_;
  };
  const Case cases[] = {
      {"", true},
      {"elevenbytes", true},
      {"twelve bytes", false},
      {"h\xC3\xA9llo w\xC3\xB6rld", false},           // 13 bytes, 11 characters
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", true}, // three euro signs: 9 bytes
      {std::string(100000, 'z'), false},
  };
  for (const Case& c : cases) {
    const SmallString s = *SmallString::from(c.text);
    EXPECT_EQ(s.view(), c.text);
    EXPECT_EQ(s.size(), c.text.size());
    EXPECT_EQ(s.is_inline(), c.inline_) << c.text.size() << " bytes";
    const SmallString copy = s;
    EXPECT_EQ(copy.view(), c.text);
    EXPECT_EQ(copy.shares_buffer_with(s), !c.inline_);
  }
}

TEST(SmallStringTest, MovesAndAssignmentsKeepTextAndCounts) {
  SmallString a = *SmallString::from("a shared text buffer");
  SmallString b = a;
  SmallString c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(b.shares_buffer_with(c));
  b = *SmallString::from("short");
  EXPECT_EQ(c.view(), "a shared text buffer");
  c = c;
  EXPECT_EQ(c.view(), "a shared text buffer");
}

// Byte equality at every length around the inline threshold, the difference at any position,
// and texts whose bytes past their length differ (a moved-from text keeps its old bytes there).
TEST(SmallStringTest, EqualityByBytesOnEitherSideOfTheInlineThreshold) {
  for (std::size_t n = 0; n <= SmallString::kInlineMax + 3; ++n) {
    SCOPED_TRACE(n);
    const std::string text(n, 'x');
    const SmallString a = *SmallString::from(text);
    EXPECT_TRUE(a == *SmallString::from(text));
    for (std::size_t at = 0; at < n; ++at) {
      std::string other = text;
      other[at] = 'y';
      EXPECT_FALSE(a == *SmallString::from(other)) << "differs at " << at;
    }
    EXPECT_FALSE(a == *SmallString::from(text + "x"));
    if (n > 0) EXPECT_FALSE(a == *SmallString::from(text.substr(1)));
  }
  SmallString moved = *SmallString::from("elevenbytes");
  const SmallString taken = std::move(moved);
  EXPECT_TRUE(moved == SmallString());
  EXPECT_TRUE(taken == *SmallString::from("elevenbytes"));
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out.append(piece);
  return out;
}

// Positions by character answer what a walk from the start answers, whichever way the text is
// held: inline, a long text of one-byte characters (found by arithmetic), a long text of wider
// ones at or below the stride (walked) and above it (an offset table, made on the first read and
// shared by every copy). Ill-formed bytes count one character per maximal subpart either way.
TEST(SmallStringTest, CharacterPositionsInEveryRepresentation) {
  constexpr std::size_t stride = SmallString::kIndexStride;
  const std::string e_acute = "\xC3\xA9";          // 2 bytes
  const std::string euro = "\xE2\x82\xAC";         // 3 bytes
  const std::string face = "\xF0\x9F\x98\x80";     // 4 bytes
  const std::string combining = "e\xCC\x81";       // e and a combining acute: two characters
  struct Case {
    const char* what;
    std::string text;
    bool indexed; // an offset table once a position has been read
  };
  const Case cases[] = {
      {"empty", "", false},
      {"inline ascii", "elevenbytes", false},
      {"inline wide", face + euro + "ab", false},
      {"long ascii", repeat("abcdefgh", 1000), false},
      {"ill-formed bytes, one byte each", repeat("a\xFF", 40), false},
      {"wide, one below the stride", repeat(e_acute, stride - 1), false},
      {"wide, at the stride", repeat(e_acute, stride - 1) + "z", false},
      {"wide, one above the stride", repeat(e_acute, stride) + "z", true},
      {"4-byte characters", repeat(face, 3 * stride + 5), true},
      {"combining marks", repeat(combining, 50), true},
      {"mixed widths", repeat("a" + e_acute + euro + face, 100), true},
      {"ascii then one wide at the end", repeat("x", 5000) + euro, true},
      {"truncated sequences", repeat("\xE2\x82" "a" "\xF0\x9F\x98", 30), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t held = storage_bytes_held();
    {
      const SmallString s = *SmallString::from(c.text);
      const SmallString before = s; // a copy made before the table: it shares the block
      const std::size_t count = utf8_count_scalars(c.text);
      EXPECT_EQ(s.scalar_count(), count);
      EXPECT_FALSE(s.has_offset_index());
      // Every position, the end and past it, in an order that does not favour a forward walk.
      for (std::size_t k = 0; k <= count + 2; ++k) {
        const std::size_t n = (k * 7919) % (count + 3);
        ASSERT_EQ(s.offset_of_scalar(n), utf8_offset_of_scalar(c.text, n)) << "position " << n;
      }
      EXPECT_EQ(s.offset_of_scalar(count), c.text.size());
      EXPECT_EQ(s.offset_of_scalar(count + 1), kUtf8NoOffset);
      EXPECT_EQ(s.has_offset_index(), c.indexed);
      EXPECT_EQ(before.has_offset_index(), c.indexed);
      const SmallString after = s;
      EXPECT_EQ(after.offset_of_scalar(count / 2), utf8_offset_of_scalar(c.text, count / 2));
      EXPECT_EQ(after.view(), c.text);
      EXPECT_TRUE(after == *SmallString::from(c.text)); // equality is by bytes only
      // A text asked for a position past its end, then at its end, before anything counted it.
      const SmallString fresh = *SmallString::from(c.text);
      EXPECT_EQ(fresh.offset_of_scalar(count + 1), kUtf8NoOffset);
      EXPECT_EQ(fresh.offset_of_scalar(count), c.text.size());
      EXPECT_EQ(fresh.offset_of_scalar(0), 0u);
    }
    // The table is counted while it lives and given back with the last copy of the text.
    EXPECT_EQ(storage_bytes_held(), held);
  }
}

TEST(SmallStringTest, TextBeyondASigned32BitCountIsRefused) {
  // A read-only mapping of zero pages: a real range of 2^31 bytes that costs no memory.
  const std::size_t n = std::size_t{1} << 31;
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot map 2 GiB of address space";
  const std::string_view huge(static_cast<const char*>(p), n);
  Guarded<SmallString> s = SmallString::from(huge);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), ValueFault::StringTooLong);
  Heap h;
  EXPECT_FALSE(alloc_string(h, huge).has_value());
  EXPECT_EQ(h.live_count, 0u);
  munmap(p, n);
  EXPECT_EQ(to_vm_error(ValueFault::StringTooLong).text, "string too long");
}

TEST_F(HeapTest, StringObjectsAreNotSharedUntilTheyBecomeKeys) {
  const Value a = *alloc_string(heap, "same text here");
  roots.values.push_back(a);
  const Value b = *alloc_string_owned(heap, std::string("same text here"));
  roots.values.push_back(b);
  EXPECT_NE(a.as.key, b.as.key);
  EXPECT_EQ(string_view_of(heap, a), string_view_of(heap, b));
  EXPECT_FALSE(heap_entry(heap, a.as.key)->cached_hash.has_value());
  const ValueMap m = *map_insert_value(heap, ValueMap(), a, Value::from_int(1));
  EXPECT_EQ(map_lookup_value(heap, m, b)->value().as.integer, 1);
  EXPECT_FALSE(string_view_of(heap, Value::from_int(1)).has_value());
}

TEST(StagingHeapTest, StagedStringsNeverCollect) {
  Heap staging;
  staging.gc_threshold = 0;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(stage_string_object(staging, "lit").has_value());
  EXPECT_EQ(staging.live_count, 5u);
  EXPECT_EQ(staging.collections, 0u);
}

} // namespace
} // namespace quorvex
