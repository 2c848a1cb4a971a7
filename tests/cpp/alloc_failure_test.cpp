// Allocation failure in the constructors of strings, collections and heap objects.
//
// This executable replaces the global allocator with one that can be told to fail its Nth
// allocation. Each operation runs again and again with the failure moved one allocation later,
// until it runs to the end without meeting it. After every run, failed or not, everything the
// operation made is destroyed and the storage the process holds must be back where it was: a
// failed allocation leaves nothing half-built, and no destructor meets an object that its
// constructor did not finish (the sanitizer build checks that part too). The inputs of persistent
// operations are unchanged, and the heap the operation used still works.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "util/interner.hpp"
#include "value/hash_cons.hpp"
#include "value/heap.hpp"
#include "value/keys.hpp"
#include "value/strings.hpp"

#include "test_roots.hpp"

namespace {

// Allocations left before the one that fails; negative: none fails.
std::atomic<long> g_countdown{-1};

void* allocate(std::size_t n) {
  const long left = g_countdown.load(std::memory_order_relaxed);
  if (left >= 0) {
    g_countdown.store(left - 1, std::memory_order_relaxed);
    if (left == 0) throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace quorvex {
namespace {

ValueVector numbers(std::int64_t n) {
  ValueVector v;
  for (std::int64_t i = 0; i < n; ++i)
    v.push_back_mut(Value::from_int(i));
  return v;
}

ValueMap number_map(std::int64_t n) {
  ValueMap m;
  for (std::int64_t i = 0; i < n; ++i)
    m.insert_mut(Value::from_int(i), Value::from_int(-i));
  return m;
}

bool is_numbers(const ValueVector& v, std::int64_t n) {
  if (v.size() != static_cast<std::size_t>(n)) return false;
  for (std::int64_t i = 0; i < n; ++i)
    if (v[static_cast<std::size_t>(i)].as.integer != i) return false;
  return true;
}

bool is_number_map(const ValueMap& m, std::int64_t n) {
  if (m.size() != static_cast<std::size_t>(n)) return false;
  for (std::int64_t i = 0; i < n; ++i) {
    const Value* v = m.find(Value::from_int(i));
    if (v == nullptr || v->as.integer != -i) return false;
  }
  return true;
}

// Names interned by the operation below; those it had interned before a failure must still be
// found under their ids, and the rest must intern afresh.
struct Names {
  Interner interner;
  std::vector<Spur> ids;
  static std::string name(std::size_t i) {
    return i % 7 == 0 ? std::string(300, 'n') + std::to_string(i) : "name-" + std::to_string(i);
  }
  bool intact() {
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (interner.resolve(ids[i]) != name(i) || interner.get_or_intern(name(i)) != ids[i])
        return false;
    for (std::size_t i = ids.size(); i < 600; ++i)
      if (interner.resolve(interner.get_or_intern(name(i))) != name(i)) return false;
    return true;
  }
};

// What one run works on: a heap that collects against its roots, and inputs the operation must
// leave as they are.
struct World {
  Heap heap;
  TestRoots roots;
  ValueVector vector = numbers(700);
  ValueMap map = number_map(300);
  std::vector<Value> strings;

  Names names;
  // Strings made canonical by the operation, by text; each must stay the one its text finds.
  std::vector<std::pair<std::string, HeapKey>> canonical;

  World() {
    heap.root_source = &roots;
    for (int i = 0; i < 40; ++i) {
      strings.push_back(*alloc_string(heap, "a text long enough for a buffer " + std::to_string(i)));
      roots.values.push_back(strings.back());
    }
  }
  bool inputs_intact() {
    if (!names.intact()) return false;
    if (!is_numbers(vector, 700) || !is_number_map(map, 300)) return false;
    for (const Value& v : roots.values) {
      const HeapObject* o = heap_get(heap, v.as.key);
      if (o == nullptr) return false;
      if (const SeqObject* seq = o->get_if<SeqObject>(); seq != nullptr && !is_numbers(seq->items, 3))
        return false;
    }
    for (std::size_t i = 0; i < strings.size(); ++i)
      if (string_view_of(heap, strings[i]) !=
          "a text long enough for a buffer " + std::to_string(i))
        return false;
    for (const auto& [text, key] : canonical) {
      Guarded<std::optional<HeapKey>> found =
          find_interned(heap, HeapObject(StringObject{*SmallString::from(text)}));
      if (!found || *found != key) return false;
    }
    return true;
  }
};

struct Operation {
  const char* what;
  std::function<void(World&)> run;
};

const Operation kOperations[] = {
    {"a long text", [](World&) { (void)*SmallString::from(std::string(300, 'a')); }},
    {"string objects through the heap",
     [](World& w) {
       for (int i = 0; i < 300; ++i)
         (void)*alloc_string(w.heap, std::string(20 + i, 'b'));
     }},
    {"a vector built in place", [](World&) { (void)numbers(2000); }},
    {"persistent vector updates",
     [](World& w) {
       const ValueVector a = w.vector.push_back(Value::nil());
       const ValueVector b = w.vector.push_front(Value::nil());
       const ValueVector c = w.vector.set(350, Value::nil());
       const ValueVector d = w.vector.concat(w.vector).concat(c);
       const ValueVector e = d.slice(100, 1500).pop_front().pop_back();
     }},
    {"a map built in place", [](World&) { (void)number_map(600); }},
    {"persistent map updates",
     [](World& w) {
       ValueMap m = w.map.insert(Value::from_int(5), Value::nil());
       for (int i = 0; i < 50; ++i)
         m = m.insert(Value::from_int(1000 + i), Value::nil());
       m = m.erase(Value::from_int(7));
     }},
    {"vector objects", [](World& w) {
       for (int i = 0; i < 200; ++i)
         heap_alloc_seq(w.heap, numbers(40), true);
     }},
    // Enough objects for collections to run, each of which may fail while marking; what the
    // roots hold must survive them all (the checks after the run read it).
    {"objects in a heap that collects",
     [](World& w) {
       w.roots.values.reserve(w.roots.values.size() + 150);
       for (int i = 0; i < 1500; ++i) {
         const HeapKey k = heap_alloc_seq(w.heap, numbers(3), true);
         if (i % 10 == 0) w.roots.values.push_back(Value::object(k));
       }
     }},
    {"names interned",
     [](World& w) {
       for (std::size_t i = 0; i < 600; ++i)
         w.names.ids.push_back(w.names.interner.get_or_intern(Names::name(i)));
     }},
    // The intern table grows under it several times.
    {"canonical strings",
     [](World& w) {
       w.canonical.reserve(400);
       w.roots.values.reserve(w.roots.values.size() + 400);
       for (int i = 0; i < 400; ++i) {
         std::string text = "canonical text number " + std::to_string(i);
         const HeapKey k = intern_string(w.heap, *SmallString::from(text));
         w.roots.values.push_back(Value::object(k));
         w.canonical.emplace_back(std::move(text), k);
       }
     }},
    {"a set of strings by content",
     [](World& w) { (void)*build_set_from_values(w.heap, w.strings); }},
    {"a map keyed by strings",
     [](World& w) { (void)*build_map_from_pairs(w.heap, w.strings); }},
    {"a map grown key by key",
     [](World& w) {
       ValueMap m;
       for (const Value& s : w.strings)
         m = *map_insert_value(w.heap, m, s, s);
       w.roots.values.push_back(*alloc_map(w.heap, m));
     }},
};

// Runs the operation with its nth allocation failing; answers whether it got that far. The
// operation either ends in std::bad_alloc or recovers (the heap collects and tries again).
bool run_failing(const Operation& op, long n) {
  const std::uint64_t held = storage_bytes_held();
  bool reached = false;
  {
    World w;
    g_countdown.store(n, std::memory_order_relaxed);
    try {
      op.run(w);
    } catch (const std::bad_alloc&) {
    }
    reached = g_countdown.exchange(-1, std::memory_order_relaxed) < 0;
    EXPECT_TRUE(w.inputs_intact()) << op.what << ", allocation " << n;
    // The heap goes on: a new object, a collection, and what the roots hold survives it.
    const Value s = *alloc_string(w.heap, "after the failure, a string");
    w.roots.values.push_back(s);
    std::vector<HeapKey> keys;
    w.roots.append_roots(keys);
    heap_collect(w.heap, std::move(keys));
    EXPECT_EQ(string_view_of(w.heap, s), "after the failure, a string") << op.what;
    EXPECT_TRUE(w.inputs_intact()) << op.what << ", allocation " << n;
  }
  EXPECT_EQ(storage_bytes_held(), held) << op.what << ", allocation " << n;
  return reached;
}

TEST(AllocationFailureTest, EveryAllocationOfAnOperationMayFail) {
  // In collector stress mode every allocation collects, and any of a collection's own allocations
  // may be the one that fails. There every 41st allocation is made to fail, or the sweep over the
  // thousands of allocations of the heap cases would take minutes.
  const long stride = gc_stress_mode() ? 41 : 1;
  for (const Operation& op : kOperations) {
    long n = 0;
    while (run_failing(op, n) && !::testing::Test::HasFailure())
      n += stride;
    EXPECT_GT(n, 0) << op.what << " allocates nothing: the sweep tested nothing";
  }
}

} // namespace
} // namespace quorvex
