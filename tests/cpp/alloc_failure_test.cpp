// Allocation failure in the constructors of strings, collections and heap objects, and the
// machine's answer to it.
//
// This executable replaces the global allocator with one that can be told to fail its Nth
// allocation. Each operation runs again and again with the failure moved one allocation later,
// until it runs to the end without meeting it. After every run, failed or not, everything the
// operation made is destroyed and the storage the process holds must be back where it was: a
// failed allocation leaves nothing half-built, and no destructor meets an object that its
// constructor did not finish (the sanitizer build checks that part too). The inputs of persistent
// operations are unchanged, and the heap the operation used still works.
//
// The allocator can also refuse whatever would take the bytes it holds over a ceiling, as a
// container's memory limit does. Under one, a builtin that runs out of memory while the program's
// garbage is still uncollected must succeed in the same call: the machine collects and runs it
// again, unless something it did (a host function called) would then happen twice.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/interface.hpp"
#include "reader/reader.hpp"
#include "util/block_pool.hpp"
#include "util/interner.hpp"
#include "value/hash_cons.hpp"
#include "value/heap.hpp"
#include "value/keys.hpp"
#include "value/strings.hpp"
#include "vm/natives/walks.hpp"

#include "engine_cases.hpp"
#include "test_roots.hpp"

namespace {

// Allocations left before the one that fails; negative: none fails.
std::atomic<long> g_countdown{-1};
// Bytes held through operator new, the most held since g_peak was last set, the ceiling over
// which an allocation is refused (0: none), and the allocations refused under it.
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_ceiling{0};
std::atomic<long> g_refused{0};

// Counts an allocation down; throws when it is the one to fail.
void count_down() {
  const long left = g_countdown.load(std::memory_order_relaxed);
  if (left >= 0) {
    g_countdown.store(left - 1, std::memory_order_relaxed);
    if (left == 0) throw std::bad_alloc();
  }
}

// Alignment 0: malloc's own.
void* allocate(std::size_t n, std::size_t alignment = 0) {
  count_down();
  const std::size_t ceiling = g_ceiling.load(std::memory_order_relaxed);
  if (ceiling != 0 && g_held.load(std::memory_order_relaxed) + n > ceiling) {
    g_refused.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  void* p = alignment == 0 ? std::malloc(n == 0 ? 1 : n)
                           : std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t size = malloc_usable_size(p);
  const std::size_t held = g_held.fetch_add(size, std::memory_order_relaxed) + size;
  if (held > g_peak.load(std::memory_order_relaxed))
    g_peak.store(held, std::memory_order_relaxed);
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  g_held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

} // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
// The block pool's pages: counted and refused like any other allocation.
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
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
  // The blocks the last run freed go back to operator delete: this run's blocks need pages of
  // their own, whose allocations are among those made to fail.
  block_pool::trim();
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

// While it lives, every request for a block of value storage counts down with operator new's
// allocations: a block from the pool's pages may fail as one from operator new may.
class CountBlockRequests {
public:
  CountBlockRequests() { block_pool::set_request_hook(&count_down); }
  ~CountBlockRequests() { block_pool::set_request_hook(nullptr); }
  CountBlockRequests(const CountBlockRequests&) = delete;
  CountBlockRequests& operator=(const CountBlockRequests&) = delete;
};

TEST(AllocationFailureTest, EveryAllocationOfAnOperationMayFail) {
  // In collector stress mode every allocation collects, and any of a collection's own allocations
  // may be the one that fails. There every 41st allocation is made to fail, or the sweep over the
  // thousands of allocations of the heap cases would take minutes.
  const long stride = gc_stress_mode() ? 41 : 1;
  const CountBlockRequests counted;
  for (const Operation& op : kOperations) {
    long n = 0;
    while (run_failing(op, n) && !::testing::Test::HasFailure())
      n += stride;
    EXPECT_GT(n, 0) << op.what << " allocates nothing: the sweep tested nothing";
  }
}

// ---------------------------------------------------------------------------------------------
// The machine short of memory

using engine_cases::expect_machine_at_rest;
using engine_cases::host_function;
using engine_cases::run;

constexpr std::int64_t kElements = 200000;
// Builds two structures of kElements (the range, then the vector of it) inside builtins, where
// nothing collects.
constexpr const char* kBuild = "(count (vec (range 200000)))";
// Leaves as much garbage behind; nothing collects it before the next allocation that is due.
constexpr const char* kGarbage = "(def junk (vec (range 200000))) (def junk nil)";

// The bytes held once the block pool has given back the free blocks it keeps: a ceiling set from
// it leaves the next step no free memory but what the ceiling allows.
std::size_t held_in_use() {
  block_pool::trim();
  return g_held.load(std::memory_order_relaxed);
}

// Allocations over `bytes` held fail while it lives.
class Ceiling {
public:
  explicit Ceiling(std::size_t bytes) {
    g_refused.store(0, std::memory_order_relaxed);
    g_ceiling.store(bytes, std::memory_order_relaxed);
  }
  ~Ceiling() { g_ceiling.store(0, std::memory_order_relaxed); }
  Ceiling(const Ceiling&) = delete;
  Ceiling& operator=(const Ceiling&) = delete;
};

// A bare machine that has run kBuild once, so that compiling it again makes nothing new that
// lasts, with no garbage.
std::unique_ptr<Vm> warm_machine() {
  std::unique_ptr<Vm> vm = vm_new_bare();
  EXPECT_EQ(run(*vm, kBuild), std::to_string(kElements));
  heap_collect_now(vm->heap);
  return vm;
}

// The most that `step` adds to the bytes held, on a machine without garbage and with no free
// blocks kept by the block pool (which the step would take before any new memory).
template <class Step>
std::size_t peak_during(Vm& vm, Step&& step) {
  heap_collect_now(vm.heap);
  block_pool::trim();
  const std::size_t before = g_held.load(std::memory_order_relaxed);
  g_peak.store(before, std::memory_order_relaxed);
  step();
  heap_collect_now(vm.heap);
  return g_peak.load(std::memory_order_relaxed) - before;
}

// The most that running `program` adds to the bytes held, on a machine without garbage.
std::size_t peak_of(Vm& vm, const char* program, const std::string& expected) {
  return peak_during(vm, [&] { EXPECT_EQ(run(vm, program), expected); });
}

TEST(MachineShortOfMemoryTest, ABuiltinRunsAgainOnceTheGarbageIsCollected) {
  std::unique_ptr<Vm> vm = warm_machine();
  const std::size_t need = peak_of(*vm, kBuild, std::to_string(kElements));
  ASSERT_EQ(run(*vm, kGarbage).rfind("error", 0), std::string::npos);
  // The garbage is about as large as what the program needs: without it half of that is left.
  const std::uint64_t collections = vm->heap.collections;
  {
    Ceiling ceiling(held_in_use() + need / 2);
    EXPECT_EQ(run(*vm, kBuild), std::to_string(kElements));
    // Collector stress has collected the garbage before the builtins ran.
    if (!vm->heap.stress) EXPECT_GT(g_refused.load(std::memory_order_relaxed), 0);
  }
  EXPECT_GT(vm->heap.collections, collections);
  expect_machine_at_rest(*vm);
}

TEST(MachineShortOfMemoryTest, WithoutGarbageToCollectTheSecondTryEndsOutOfMemory) {
  std::unique_ptr<Vm> vm = warm_machine();
  const std::size_t need = peak_of(*vm, kBuild, std::to_string(kElements));
  const std::uint64_t storage = storage_bytes_held();
  {
    Ceiling ceiling(held_in_use() + need / 2);
    EXPECT_THROW((void)vm_eval(*vm, kBuild), std::bad_alloc);
    EXPECT_GE(g_refused.load(std::memory_order_relaxed), 2);
  }
  expect_machine_at_rest(*vm);
  heap_collect_now(vm->heap);
  EXPECT_EQ(storage_bytes_held(), storage);
  EXPECT_EQ(run(*vm, kBuild), std::to_string(kElements));
}

TEST(MachineShortOfMemoryTest, ANativeThatDidSomethingIsNotRunTwice) {
  std::unique_ptr<Vm> vm = warm_machine();
  int calls = 0;
  // Counts its calls, then builds a vector as large as the range kBuild makes.
  ASSERT_TRUE(define_host_function(
      *vm, "count-and-build", host_function([&calls](Vm& m, std::span<const Value>) -> NativeResult {
        ++calls;
        ValueVector items;
        for (std::int64_t i = 0; i < kElements; ++i)
          items.push_back_mut(Value::from_int(i));
        return Value::object(heap_alloc_seq(m.heap, std::move(items), true));
      })));
  const std::size_t need = peak_of(*vm, "(count (count-and-build))", std::to_string(kElements));
  ASSERT_EQ(run(*vm, kGarbage).rfind("error", 0), std::string::npos);
  calls = 0;
  {
    // A second call after a collection would fit; the first must not.
    Ceiling ceiling(held_in_use() + need / 2);
    if (vm->heap.stress) {
      EXPECT_EQ(run(*vm, "(count (count-and-build))"), std::to_string(kElements));
    } else {
      EXPECT_THROW((void)vm_eval(*vm, "(count (count-and-build))"), std::bad_alloc);
    }
  }
  EXPECT_EQ(calls, 1);
  expect_machine_at_rest(*vm);
}

// ---------------------------------------------------------------------------------------------
// The block pool short of memory

// Blocks of `bytes` from value storage, each written over in full.
std::vector<void*> blocks(std::size_t count, std::size_t bytes) {
  std::vector<void*> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(storage_allocate(bytes));
    std::memset(out.back(), 0x5a, bytes);
  }
  return out;
}

void free_blocks(const std::vector<void*>& list, std::size_t bytes) {
  for (void* p : list)
    storage_free(p, bytes);
}

TEST(BlockPoolShortOfMemoryTest, KeptBlocksGoBackBeforeARequestIsRefused) {
  if (!block_pool::kPooled) GTEST_SKIP() << "value storage does not come from the pool here";
  const std::uint64_t storage = storage_bytes_held();
  block_pool::trim();
  const std::size_t pages = block_pool::pages_held();
  const std::size_t regions = block_pool::regions_held();
  // Regions' worth of 512-byte blocks, all freed: the thread keeps them for the next such blocks.
  free_blocks(blocks(3000, 512), 512);
  ASSERT_GT(block_pool::regions_held(), regions + 1);
  std::vector<void*> small;
  {
    // No room for one region more: the kept blocks go back to operator delete, and the region
    // for the 48-byte blocks fits then.
    Ceiling ceiling(g_held.load(std::memory_order_relaxed) + 4 * block_pool::kPageBytes);
    small = blocks(20000, 48);
    EXPECT_GT(g_refused.load(std::memory_order_relaxed), 0);
  }
  // The pages the small blocks fill and no more: the thread took them half a page at a time.
  const std::size_t refill = block_pool::refill_count(block_pool::class_of(48));
  const std::size_t taken = (20000 + refill - 1) / refill * refill;
  const std::size_t per_page = block_pool::blocks_per_page(48);
  EXPECT_EQ(block_pool::pages_held(), pages + (taken + per_page - 1) / per_page);
  // With the pages in use and no region more to be had, blocks are refused, and those made
  // before the refusal are whole.
  std::vector<void*> more;
  more.reserve(100000);
  {
    Ceiling ceiling(held_in_use() + block_pool::kPageBytes);
    EXPECT_THROW(
        for (;;) {
          more.push_back(storage_allocate(700));
          std::memset(more.back(), 0x5a, 700);
        },
        std::bad_alloc);
    EXPECT_GE(g_refused.load(std::memory_order_relaxed), 2);
  }
  EXPECT_FALSE(more.empty());
  free_blocks(small, 48);
  free_blocks(more, 700);
  free_blocks(blocks(300, 700), 700);
  block_pool::trim();
  EXPECT_EQ(block_pool::pages_held(), pages);
  EXPECT_EQ(block_pool::regions_held(), regions);
  EXPECT_EQ(storage_bytes_held(), storage);
}

// ---------------------------------------------------------------------------------------------
// The run loop short of memory

// A vector literal of kLiteral elements, built by the run loop's own instruction.
std::string literal_function() {
  std::string text = "(defn literal [x] [";
  for (int i = 0; i < 40000; ++i)
    text += " x";
  return text + "])";
}

// `(let [a0 (+ from 1) a1 (+ a0 1) ...]` with 200 locals, the last of them `from` + 200: a
// function or a handler clause with as many locals as a frame may have, near enough.
std::string two_hundred_locals(const char* from) {
  std::string text = "(let [a0 (+ " + std::string(from) + " 1)";
  for (int i = 1; i < 200; ++i)
    text += " a" + std::to_string(i) + " (+ a" + std::to_string(i - 1) + " 1)";
  return text + "] ";
}

// Programs whose largest allocations are made by the run loop itself (instructions, calls, the
// stacks), not inside a builtin. `setup` defines and warms up what `program` calls, so that the
// program's compilation is small and the first run of each function is over.
//
// A case with `slack` runs on stacks made exactly that many values (and a few frames) larger
// than they are where the program calls `(mark)`, the step under test: a deep recursion fills
// them up to there without growing them, and the step's own growth is the run's first large
// allocation (doubling stacks as deep as the recursion).
struct LoopCase {
  const char* what;
  std::string setup;
  const char* program;
  const char* expected;
  std::size_t slack = 0;
};

const LoopCase kLoopCases[] = {
    // Eight literals held at once: what they need must exceed the ceiling's slack by more than
    // the free pages the block pool's last region may hold, whatever the nodes' sizes.
    {"a vector literal", literal_function() + " (literal 1)",
     "(let [a (literal 2) b (literal 3) c (literal 4) d (literal 5) e (literal 6) f (literal 7)"
     " g (literal 8) h (literal 9)]"
     " (+ (count a) (count b) (count c) (count d) (count e) (count f) (count g) (count h)))",
     "320000"},
    {"conj in a loop",
     "(defn build [n] (loop [v [] i 0] (if (< i n) (recur (conj v i) (+ i 1)) v))) (build 10)",
     "(let [v (build 200000)] [(count v) (nth v 0) (nth v 199999)])", "[200000 0 199999]"},
    {"a rest list of many arguments",
     "(defn rest-count [& xs] (count xs)) (def many (vec (range 200000))) (rest-count 1 2)",
     "(apply rest-count many)", "200000"},
    {"the stacks of a deep recursion",
     "(defn deep [n] (if (= n 0) 0 (+ 1 (deep (- n 1))))) (deep 10)", "(deep 60000)", "60000"},
    {"the stacks of a deep recursion in a builtin's callback",
     "(defn deep [n] (if (= n 0) 0 (+ 1 (deep (- n 1))))) (deep 10)",
     "(first (map deep [60000]))", "60000"},
    // `plain` has made the stacks that deep beforehand: the capture's copies of them are the
    // run's large allocations.
    {"the capture of a deep stack by a perform",
     "(def Ask (effect (ask [x]))) (defn down [n] (if (= n 0) (Ask/ask 1) (+ 1 (down (- n 1)))))"
     "(defn plain [n] (if (= n 0) 1 (+ 1 (plain (- n 1)))))"
     "(defn captured [n] (with-handler [Ask] :handle (ask [x k] (+ 0 (k x))) (down n)))"
     "(plain 50000) (captured 10)",
     "(captured 40000)", "40001"},
    // The clause runs in place over the perform's argument, with one local more.
    {"a clause started in place on full stacks",
     "(def Ask (effect (ask [x])))"
     "(defn down [n] (if (= n 0) (do (mark) (Ask/ask 1)) (+ 1 (down (- n 1)))))"
     "(defn in-place [n] (with-handler [Ask] :handle (ask [x k] (k (+ x 1))) (down n)))"
     "(in-place 10)",
     "(in-place 40000)", "40002", 1},
    // The second perform finds the clause the first looked up, and the loop starts it itself.
    {"a clause started in place again on full stacks",
     "(def Ask (effect (ask [x])))"
     "(defn down [n] (if (= n 0) (last [(Ask/ask 1) 0 0 0 (do (mark) (Ask/ask 1))])"
     "(+ 1 (down (- n 1)))))"
     "(defn in-place [n] (with-handler [Ask] :handle (ask [x k] (k (+ x 1))) (down n)))"
     "(in-place 10)",
     "(in-place 40000)", "40002", 1},
    // The second yield finds its clause looked up and captures the generator's own way.
    {"a generator's clause on full stacks",
     "(def Gen (effect (yield [x])))"
     "(defn gen-at [n] (if (= n 0) (with-handler [Gen] :handle (yield [x k] " +
         two_hundred_locals("x") +
         "(+ a199 (k 0)))) (do (Gen/yield 1) (mark) (Gen/yield 2) 0)) (+ 1 (gen-at (- n 1)))))"
         "(gen-at 10)",
     "(gen-at 40000)", "40403", 8},
    // The perform leaves sixteen values waiting: their resumption does not fit the slack.
    {"a continuation resumed above its capture",
     "(def Ask (effect (ask [x])))"
     "(defn climb [m k] (if (= m 0) (do (mark) (k 1)) (+ 0 (climb (- m 1) k))))"
     "(defn resumed-at [n] (if (= n 0) (with-handler [Ask] :handle (ask [x k] (climb 20000 k)) "
     "(last [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 (Ask/ask 1)])) (+ 1 (resumed-at (- n 1)))))"
     "(resumed-at 10)",
     "(resumed-at 20000)", "20001", 8},
    // The stacks are as deep as the recursion beforehand: only the entries' table grows.
    {"handler entries installed eight to a frame",
     "(def Ask (effect (ask [x]))) (defn nest [n] (if (= n 0) (do (mark) 0) " +
         [] {
           std::string nested = "(+ 1 (nest (- n 1)))";
           for (int i = 0; i < 8; ++i)
             nested = "(with-handler [Ask] :handle (ask [x k] (k x)) " + nested + ")";
           return nested;
         }() +
         ")) (nest 10)",
     "(nest 5000)", "5000", 8},
    // The pattern takes the text apart on the stack, a character a value.
    {"a parameter pattern that pushes what it matches",
     "(def text (apply str (repeat 300 \"a\"))) (defn count-rest [[c & more]] (count more))"
     "(defn pat-at [n] (if (= n 0) (do (mark) (count-rest text)) (+ 1 (pat-at (- n 1)))))"
     "(pat-at 10)",
     "(pat-at 40000)", "40299", 8},
    // The walk's own slots and the callee's argument fit the slack; the callee's locals do not.
    {"the callee of a builtin's walk",
     "(def Ask (effect (ask [x]))) (defn wide [x] " + two_hundred_locals("x") + "a199))"
     "(defn walk-at [n] (if (= n 0) (with-handler [Ask] :handle (ask [x k] (k x)) "
     "(do (mark) (first (map wide [1])))) (+ 1 (walk-at (- n 1))))) (walk-at 10)",
     "(walk-at 40000)", "40201", kWalkSlots + kWalkMaxArgs + 4},
    // The walk's own slots do not fit: the walk starts once the builtin is called again.
    {"a builtin's walk started on full stacks",
     "(def Ask (effect (ask [x]))) (defn bump [x] (+ x 1))"
     "(defn start-at [n] (if (= n 0) (with-handler [Ask] :handle (ask [x k] (k x)) "
     "(do (mark) (first (map bump [1])))) (+ 1 (start-at (- n 1))))) (start-at 10)",
     "(start-at 40000)", "40002", 4},
    // The optic walk's slots fit; the argument of its first call does not. (A walk that ends out
    // of memory leaves its engine to be unwound when the next optic walk starts: the vector
    // it walks is a global's, so that the engine's share of it is not left over meanwhile.)
    {"the argument of an optic walk's call",
     "(def Ask (effect (ask [x]))) (defn bump [x] (+ x 1)) (def one [1])"
     "(defn optic-at [n] (if (= n 0) (with-handler [Ask] :handle (ask [x k] (k x)) "
     "(do (mark) (first (over each bump one)))) (+ 1 (optic-at (- n 1))))) (optic-at 10)",
     "(optic-at 40000)", "40002", kWalkSlots},
    // The clause takes its argument and the continuation's place right at the handler's height.
    {"a clause that ignores its continuation",
     "(def Ask (effect (ask [x])))"
     "(defn ignore-at [n] (if (= n 0) (with-handler [Ask] :handle (ask [x k] (+ x 1)) "
     "(do (mark) (Ask/ask 1))) (+ 1 (ignore-at (- n 1))))) (ignore-at 10)",
     "(ignore-at 40000)", "40002", 1},
    // swap! and apply call their function in place of their own answer. The walk's slots fit,
    // the argument does not: swap! is called again.
    {"the argument swap! passes in place",
     "(def Ask (effect (ask [x]))) (defn bump [x] (+ x 1)) (def cell (atom 0))"
     "(defn pass-at [n] (if (= n 0) (with-handler [Ask] :handle (ask [x k] (k x)) "
     "(do (reset! cell 1) (mark) (swap! cell bump))) (+ 1 (pass-at (- n 1))))) (pass-at 10)",
     "(pass-at 40000)", "40002", kWalkSlots},
    // The walk's slots and the argument fit, the callee's locals do not.
    {"the function swap! calls in place",
     "(def Ask (effect (ask [x]))) (defn wide [x] " + two_hundred_locals("x") + "a199))"
     "(def cell (atom 0))"
     "(defn swap-at [n] (if (= n 0) (with-handler [Ask] :handle (ask [x k] (k x)) "
     "(do (reset! cell 1) (mark) (swap! cell wide))) (+ 1 (swap-at (- n 1))))) (swap-at 10)",
     "(swap-at 40000)", "40201", kWalkSlots + 4},
    {"the function apply calls in place",
     "(def Ask (effect (ask [x]))) (defn wide [x] " + two_hundred_locals("x") + "a199))"
     "(defn apply-at [n] (if (= n 0) (with-handler [Ask] :handle (ask [x k] (k x)) "
     "(do (mark) (apply wide [1]))) (+ 1 (apply-at (- n 1))))) (apply-at 10)",
     "(apply-at 40000)", "40201", 4},
};

// Garbage larger than any case needs, left where nothing collects it on its own: the collector's
// pace is put out of reach, so that only the answer to a failed allocation collects.
constexpr const char* kBigGarbage = "(def junk (vec (range 1500000))) (def junk nil)";

// The heights of the stacks at the last `(mark)`.
struct Marked {
  std::size_t values = 0;
  std::size_t frames = 0;
};
Marked g_marked;

std::unique_ptr<Vm> machine_with_setup(const LoopCase& c) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  EXPECT_TRUE(define_host_function(
      *vm, "mark", host_function([](Vm& m, std::span<const Value>) -> NativeResult {
        g_marked = {m.stack.size(), m.frames.size()};
        return Value::nil();
      })));
  EXPECT_EQ(run(*vm, c.setup).rfind("error", 0), std::string::npos) << c.what;
  heap_collect_now(vm->heap);
  return vm;
}

std::unique_ptr<Vm> machine_with(const LoopCase& c) {
  std::unique_ptr<Vm> vm = machine_with_setup(c);
  if (c.slack != 0) {
    Marked marked;
    {
      std::unique_ptr<Vm> probe = machine_with_setup(c);
      g_marked = {};
      EXPECT_EQ(run(*probe, c.program), c.expected) << c.what;
      marked = g_marked;
    }
    EXPECT_GT(marked.values, vm->stack.capacity()) << c.what << ": the setup filled the stack";
    vm->stack.reserve(marked.values + c.slack);
    vm->frames.reserve(marked.frames + 4);
  }
  return vm;
}

// run(), with the machine's running out of memory as an answer of its own.
std::string run_short(Vm& vm, const char* program) {
  try {
    return run(vm, program);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

void hold_off_collections(Vm& vm) {
  vm.heap.gc_threshold = 0xFFFFFFFFu;
  vm.heap.byte_deadline = ~std::uint64_t{0};
}

// What the case's program needs, measured on a machine of its own: the stacks it grows stay grown.
std::size_t need_of(const LoopCase& c) {
  std::unique_ptr<Vm> measured = machine_with(c);
  return peak_of(*measured, c.program, c.expected);
}

TEST(RunLoopShortOfMemoryTest, AnInstructionOrCallCollectsAndGoesOn) {
  for (const LoopCase& c : kLoopCases) {
    const std::size_t need = need_of(c);
    std::unique_ptr<Vm> vm = machine_with(c);
    ASSERT_EQ(run(*vm, kBigGarbage).rfind("error", 0), std::string::npos);
    hold_off_collections(*vm);
    const std::uint64_t collections = vm->heap.collections;
    {
      Ceiling ceiling(held_in_use() + need / 2);
      EXPECT_EQ(run_short(*vm, c.program), c.expected) << c.what;
      if (!vm->heap.stress) EXPECT_GT(g_refused.load(std::memory_order_relaxed), 0) << c.what;
    }
    EXPECT_GT(vm->heap.collections, collections) << c.what;
    expect_machine_at_rest(*vm);
    EXPECT_EQ(run(*vm, c.program), c.expected) << c.what;
  }
}

TEST(RunLoopShortOfMemoryTest, WithoutGarbageTheRunEndsOutOfMemoryAndTheMachineGoesOn) {
  for (const LoopCase& c : kLoopCases) {
    const std::size_t need = need_of(c);
    std::unique_ptr<Vm> vm = machine_with(c);
    const std::uint64_t storage = storage_bytes_held();
    {
      Ceiling ceiling(held_in_use() + need / 2);
      EXPECT_THROW((void)vm_eval(*vm, c.program), std::bad_alloc) << c.what;
    }
    expect_machine_at_rest(*vm);
    heap_collect_now(vm->heap);
    EXPECT_EQ(storage_bytes_held(), storage) << c.what;
    EXPECT_EQ(run(*vm, c.program), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// The collector short of memory

// `(collect)` collects from inside a handler clause, with the bytes over those held then limited
// to g_edge (0: no limit), and answers whether the collection finished; g_collection_peak is
// the most it added to the bytes held.
std::size_t g_edge = 0;
std::size_t g_collection_peak = 0;

// A perform at the bottom of a recursion of one closure, whose clause collects while the
// continuation it was handed holds the copy of every frame in between.
std::unique_ptr<Vm> machine_collecting_in_clause() {
  std::unique_ptr<Vm> vm = vm_new_bare();
  EXPECT_TRUE(define_host_function(
      *vm, "collect", host_function([](Vm& m, std::span<const Value>) -> NativeResult {
        // Nothing is held here but what the clause's run roots.
        CollectionAllowed allowed(m.heap);
        heap_collect_now(m.heap);
        const std::size_t before = g_held.load(std::memory_order_relaxed);
        g_peak.store(before, std::memory_order_relaxed);
        bool finished = true;
        {
          std::optional<Ceiling> ceiling;
          if (g_edge != 0) ceiling.emplace(before + g_edge);
          try {
            heap_collect_now(m.heap);
          } catch (const std::bad_alloc&) {
            finished = false;
          }
        }
        g_collection_peak = g_peak.load(std::memory_order_relaxed) - before;
        return Value::from_bool(finished);
      })));
  EXPECT_EQ(run(*vm, "(def Ask (effect (ask [x])))"
                     "(defn down [n] (if (= n 0) (Ask/ask 1) (+ 1 (down (- n 1)))))"
                     "(defn kept-at [n] (with-handler [Ask] :handle "
                     "(ask [x k] (if (collect) (k x) :unfinished)) (down n)))")
                .rfind("error", 0),
            std::string::npos);
  return vm;
}

TEST(CollectorShortOfMemoryTest, ACollectionAtTheEdgeTracesADeepContinuationInLittleMemory) {
  std::unique_ptr<Vm> vm = machine_collecting_in_clause();
  g_edge = 0;
  ASSERT_EQ(run(*vm, "(kept-at 10)"), "11");
  const std::size_t shallow = g_collection_peak;
  ASSERT_GT(shallow, 0u);
  // Forty thousand saved frames of one closure: the collection needs no more room than beside
  // ten of them (a page more at most), and so finishes at the edge.
  g_edge = shallow + 4096;
  EXPECT_EQ(run(*vm, "(kept-at 40000)"), "40001");
  g_edge = 0;
  EXPECT_EQ(run(*vm, "(kept-at 40000)"), "40001");
  EXPECT_LE(g_collection_peak, shallow + 4096);
  expect_machine_at_rest(*vm);
}

// ---------------------------------------------------------------------------------------------
// The host's entry short of memory

// A prototype of the host's own that answers the list of all its arguments, held by nothing but
// its index: no frame runs it yet, and no host pins it.
std::uint32_t rest_list_prototype(Vm& vm) {
  Prototype p;
  p.is_variadic = 1;
  p.local_count = 1;
  p.code = {Instruction::make(Opcode::GetLocal, 0), Instruction::make(Opcode::Return)};
  return add_prototype(vm, std::move(p));
}

// The host calls it with `args`: the count of the list it answers, or "out of memory".
std::string call_from_host(Vm& vm, std::span<const Value> args) {
  try {
    std::expected<Value, RuntimeError> r = call_prototype(vm, rest_list_prototype(vm), args);
    if (!r) return "error: " + to_string(r.error());
    const SeqObject* list = heap_get_as<SeqObject>(vm.heap, *r);
    return list != nullptr ? std::to_string(list->items.size()) : "not a list";
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

TEST(HostEntryShortOfMemoryTest, TheArgumentsOfAHostCallFindRoomOnceTheGarbageIsCollected) {
  const std::vector<Value> args(kElements, Value::from_int(7));
  const std::string expected = std::to_string(kElements);
  std::size_t need = 0;
  {
    std::unique_ptr<Vm> measured = vm_new_bare();
    heap_collect_now(measured->heap);
    const std::size_t before = g_held.load(std::memory_order_relaxed);
    g_peak.store(before, std::memory_order_relaxed);
    EXPECT_EQ(call_from_host(*measured, args), expected);
    heap_collect_now(measured->heap);
    need = g_peak.load(std::memory_order_relaxed) - before;
  }
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_EQ(run(*vm, kBigGarbage).rfind("error", 0), std::string::npos);
  hold_off_collections(*vm);
  const std::uint64_t collections = vm->heap.collections;
  {
    Ceiling ceiling(held_in_use() + need / 2);
    EXPECT_EQ(call_from_host(*vm, args), expected);
    if (!vm->heap.stress) EXPECT_GT(g_refused.load(std::memory_order_relaxed), 0);
  }
  EXPECT_GT(vm->heap.collections, collections);
  expect_machine_at_rest(*vm);
  // Without garbage it fits in neither try: out of memory, the machine at rest, nothing left.
  std::unique_ptr<Vm> bare = vm_new_bare();
  heap_collect_now(bare->heap);
  const std::uint64_t storage = storage_bytes_held();
  {
    Ceiling ceiling(held_in_use() + need / 2);
    EXPECT_EQ(call_from_host(*bare, args), "out of memory");
  }
  expect_machine_at_rest(*bare);
  heap_collect_now(bare->heap);
  EXPECT_EQ(storage_bytes_held(), storage);
  EXPECT_EQ(call_from_host(*bare, args), expected);
}

// ---------------------------------------------------------------------------------------------
// Compiling short of memory

// The text of a vector literal of n numbers, which compiles to a constant of as many elements.
std::string numbers_literal(int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i)
    text += std::to_string(i) + " ";
  return text + "]";
}

// The one form of `text`, read before any ceiling is set.
Form only_form(const char* what, const std::string& text) {
  std::expected<std::vector<Form>, CoreError> forms = read_all(text);
  EXPECT_TRUE(forms && forms->size() == 1) << what;
  return std::move(forms->front());
}

// compile_and_run as text: the printed value, the error, or "out of memory".
std::string compile_short(Vm& vm, const Form& form) {
  try {
    std::expected<Value, EngineError> r = compile_and_run(vm, form);
    if (!r) return "error: " + to_string(r.error());
    return engine_cases::readable(vm, *r);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

// The most compiling and running `form` adds to the bytes held, on a machine without garbage.
std::size_t compile_peak(Vm& vm, const Form& form, const std::string& expected) {
  return peak_during(vm, [&] { EXPECT_EQ(compile_short(vm, form), expected); });
}

TEST(CompilingShortOfMemoryTest, AFormCompiledWithoutExpandersIsCompiledAgain) {
  const Form form = only_form("literal", "(count " + numbers_literal(30000) + ")");
  std::size_t need = 0;
  {
    std::unique_ptr<Vm> measured = vm_new_bare();
    need = compile_peak(*measured, form, "30000");
  }
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_EQ(run(*vm, kBigGarbage).rfind("error", 0), std::string::npos);
  hold_off_collections(*vm);
  const std::uint64_t collections = vm->heap.collections;
  {
    Ceiling ceiling(held_in_use() + need / 2);
    EXPECT_EQ(compile_short(*vm, form), "30000");
    if (!vm->heap.stress) EXPECT_GT(g_refused.load(std::memory_order_relaxed), 0);
  }
  EXPECT_GT(vm->heap.collections, collections);
  expect_machine_at_rest(*vm);
  // Without garbage to collect, the second try ends out of memory too, and nothing is left.
  std::unique_ptr<Vm> bare = vm_new_bare();
  const std::uint64_t storage = storage_bytes_held();
  {
    Ceiling ceiling(held_in_use() + need / 2);
    EXPECT_EQ(compile_short(*bare, form), "out of memory");
  }
  expect_machine_at_rest(*bare);
  heap_collect_now(bare->heap);
  EXPECT_EQ(storage_bytes_held(), storage);
  EXPECT_EQ(compile_short(*bare, form), "30000");
}

TEST(CompilingShortOfMemoryTest, AFormWhoseExpanderRanIsNotCompiledAgain) {
  // The expander counts its runs and hands back a large literal made beforehand.
  const std::string setup = "(def runs (atom 0)) (def big-literal '" + numbers_literal(30000) +
                            ") (defmacro big [] (swap! runs + 1) big-literal)";
  const Form form = only_form("expansion", "(count (big))");
  std::size_t need = 0;
  {
    std::unique_ptr<Vm> measured = vm_new_bare();
    ASSERT_EQ(run(*measured, setup).rfind("error", 0), std::string::npos);
    need = compile_peak(*measured, form, "30000");
  }
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_EQ(run(*vm, setup).rfind("error", 0), std::string::npos);
  ASSERT_EQ(run(*vm, kBigGarbage).rfind("error", 0), std::string::npos);
  hold_off_collections(*vm);
  {
    Ceiling ceiling(held_in_use() + need / 2);
    // Collector stress has collected the garbage before the expansion was compiled.
    EXPECT_EQ(compile_short(*vm, form), vm->heap.stress ? "30000" : "out of memory");
  }
  expect_machine_at_rest(*vm);
  EXPECT_EQ(run(*vm, "@runs"), "1");
  EXPECT_EQ(run(*vm, "(count (big))"), "30000");
}

TEST(CompilingShortOfMemoryTest, EveryAllocationOfAMacroDefinitionMayFail) {
  // Whichever allocation fails, compiling the definition ends out of memory or defines the
  // macro; the machine goes on, and the macro table it keeps is whole and rooted.
  const Form form = only_form("definition", "(defmacro twice [x] (list 'do x x))");
  const long stride = gc_stress_mode() ? 41 : 1;
  long n = 0;
  for (;; n += stride) {
    std::unique_ptr<Vm> vm = vm_new_bare();
    ASSERT_EQ(run(*vm, "(defmacro once [x] x)"), "nil");
    g_countdown.store(n, std::memory_order_relaxed);
    const std::string got = compile_short(*vm, form);
    const bool reached = g_countdown.exchange(-1, std::memory_order_relaxed) < 0;
    EXPECT_TRUE(got == "out of memory" || got == "nil") << "allocation " << n << ": " << got;
    expect_machine_at_rest(*vm);
    heap_collect_now(vm->heap);
    EXPECT_EQ(run(*vm, "(once 5)"), "5") << "allocation " << n;
    if (got == "nil") EXPECT_EQ(run(*vm, "(twice 6)"), "6") << "allocation " << n;
    EXPECT_EQ(run(*vm, "(defmacro twice [x] (list 'do x x)) (twice 7)"), "7") << "allocation " << n;
    if (!reached || ::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(n, 0) << "compiling the definition allocates nothing: the sweep tested nothing";
}

} // namespace
} // namespace quorvex
