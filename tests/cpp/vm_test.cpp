// The machine with hand-assembled prototypes: construction, every opcode's behaviour and errors,
// calls of every callee kind, clause selection and parameter patterns, native and host
// functions, nested runs, limits, error locations, the interrupt hook, host effect handlers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builtins/builtin_info.hpp"
#include "bytecode/instruction.hpp"
#include "engine_cases.hpp"
#include "util/internal_error.hpp"
#include "value/printer.hpp"
#include "value/small_string.hpp"
#include "vm/fusion.hpp"
#include "vm/run_loop.hpp"
#include "vm/vm.hpp"

namespace quorvex {
namespace {

// The first index after the builtin rows: the first host function, and the first global that is
// not a builtin.
constexpr std::uint16_t kFirstHostIndex = BUILTIN_COUNT;
// The globals of a fresh machine: the builtins, three effects, six optics.
constexpr std::uint32_t kFreshGlobals = BUILTIN_COUNT + 9;

// Row of the `quot` builtin, which the Quot cases pass as their 16-bit operand. The optional is
// dereferenced directly, so the name must be a builtin.
std::uint16_t quot_row() {
  return *find_builtin_index("quot");
}

// Row of `mod`, the operand of the Mod cases, read the same way.
std::uint16_t mod_row() {
  return *find_builtin_index("mod");
}

// The int64 extremes drive the overflow cases. kMax + 1, kMin - 1, -kMin, kMin * ... and kMin / -1
// all fall outside the range, and the tests expect a "ratio overflow" type error from each, never
// a wrapped result.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A prototype under construction.
struct Code {
  // The prototype being assembled. The builders append to its code and constants, and VmTest::add
  // moves it into the machine.
  Prototype p;

  // Appends a constant and returns its index. Equal values are not merged, so loading the same
  // value twice takes two slots. The index is narrowed to 16 bits, the width of an ab operand.
  std::uint16_t k(Value v) {
    p.constants.push_back(v);
    return static_cast<std::uint16_t>(p.constants.size() - 1);
  }
  // Appends a word with three byte operands that default to zero. Every builder returns the Code,
  // so calls chain.
  Code& op(Opcode o, std::uint8_t a = 0, std::uint8_t b = 0, std::uint8_t c = 0) {
    p.code.push_back(Instruction::make(o, a, b, c));
    return *this;
  }
  // Appends a word with a 16-bit operand and a byte c. The tests use this form for constant
  // indices, prototype indices and builtin rows, with c as the argument count of Quot, Mod and
  // CallBuiltin or the capture count of MakeClosure.
  Code& ab(Opcode o, std::uint16_t x, std::uint8_t c = 0) {
    p.code.push_back(Instruction::make_ab(o, x, c));
    return *this;
  }
  // Appends any word at all. This is how the tests reach opcodes the compiler never emits, such as
  // 48, 200 or 255, and fused op bytes.
  Code& raw(std::uint32_t word) {
    p.code.push_back(Instruction(word));
    return *this;
  }
  // Adds the value as a new constant and emits LoadConst with its index.
  Code& load(Value v) { return ab(Opcode::LoadConst, k(v)); }
  // Jump offsets are signed and counted from the word after the jump. In the tests an offset of 1
  // skips one word, 0 falls through, and -1 lands on the jump itself.
  Code& jump(Opcode o, std::int16_t offset) {
    p.code.push_back(Instruction::make_jump(o, offset));
    return *this;
  }
  // Number of local slots the frame reserves. With no locals declared, a read or write of slot 0
  // is out of bounds, as the SetLocal and GetLocal cases show.
  Code& locals(std::uint16_t n) {
    p.local_count = n;
    return *this;
  }
  // Fixed arity plus the variadic flag. A variadic prototype receives its surplus arguments as a
  // list in the slot after the fixed ones, slot 1 in VariadicTopLevelPrototype.
  Code& params(std::uint8_t n, bool variadic = false) {
    p.arity = n;
    p.is_variadic = variadic ? 1 : 0;
    return *this;
  }
  // The index the next appended word will take.
  std::uint32_t pc() const { return static_cast<std::uint32_t>(p.code.size()); }
};

using engine_cases::FnCallable;
using engine_cases::FnHandler;

// gtest builds the fixture anew for every test, so each test starts from a fresh machine. Globals,
// heap objects and prototypes from one test never reach another, while all runs within one test
// share the same machine.
class VmTest : public ::testing::Test {
public:
  std::unique_ptr<Vm> vm = vm_new();

  // Interns a name. Symbols, keywords and global lookups all work on the resulting Spur.
  Spur name(std::string_view s) { return vm->interner.get_or_intern(s); }
  Value sym(std::string_view s) { return Value::symbol(name(s)); }
  Value kw(std::string_view s) { return Value::keyword(name(s)); }
  // Integers, floats and ratios need no heap, so these helpers are static.
  static Value i(std::int64_t n) { return Value::from_int(n); }
  static Value f(double d) { return Value::from_float(d); }
  static Value ratio(std::int64_t n, std::int64_t d) { return Value::from_ratio_unchecked(n, d); }
  // Objects made here are inserted without a collection check and become roots as constants.
  Value str(std::string_view s) {
    // SmallString::from is dereferenced directly, so it must succeed for every text the tests
    // pass.
    return Value::object(heap_insert(vm->heap, HeapObject(StringObject{*SmallString::from(s)})));
  }
  // Wraps the clauses in a ClosureTemplate object. MakeTemplateClosure builds a closure from it,
  // which is how multi-clause functions with patterns and guards are called in ClauseTest.
  Value templ(std::vector<FunctionClause> clauses) {
    return Value::object(
        heap_insert(vm->heap, HeapObject(ClosureTemplate{FunctionRef(std::move(clauses))})));
  }

  // Hand-assembled code is installed piece by piece, prototypes naming one another before any
  // of them runs; the fixture keeps each one it adds, as a host holding a prototype's index must.
  std::uint32_t add(Code c) {
    // The returned index is what MakeClosure, body_prototype and guard_prototype later name.
    const std::uint32_t p = add_prototype(*vm, std::move(c.p));
    vm->prototype_pins.push_back(p);
    return p;
  }

  // Installs the code and calls it directly. The arguments go through the same arity check as any
  // call, so a variadic prototype gathers the surplus into its rest list.
  std::expected<Value, RuntimeError> run(Code c, std::vector<Value> args = {}) {
    return call_prototype(*vm, add(std::move(c)), args);
  }

  std::string show(const Value& v) {
    // A print failure becomes a marker text rather than an exception, so a case that cannot be
    // printed fails by mismatch.
    Guarded<std::string> s = print_readable(PrintEnv{vm->heap, vm->interner, vm->types}, v);
    return s ? *s : "<print failed>";
  }

  // The printed value, or "error: " and the error's display text.
  std::string outcome(const std::expected<Value, RuntimeError>& r) {
    // Errors are rendered with to_string, so expected results are the texts pinned in VmErrorText
    // prefixed with "error: ".
    if (!r) return "error: " + to_string(r.error());
    return show(*r);
  }
  std::string eval(Code c, std::vector<Value> args = {}) {
    return outcome(run(std::move(c), args));
  }

  std::uint16_t host(std::string_view n, FnCallable::Fn fn) {
    // register_host_function hands out a native index and binds the name to it. A failed
    // registration is reported by the EXPECT_TRUE before the index is read.
    auto idx = register_host_function(*vm, n, std::make_shared<FnCallable>(std::move(fn)));
    EXPECT_TRUE(idx.has_value());
    return static_cast<std::uint16_t>(*idx);
  }

  // After any run, whether it succeeded or failed, the value stack, the frames, the handler
  // entries and the native nesting depth must all be back to zero. Tests call this to check that
  // errors unwind everything they began.
  void expect_clean_stacks() {
    EXPECT_EQ(vm->stack.size(), 0u);
    EXPECT_EQ(vm->frames.size(), 0u);
    EXPECT_EQ(vm->handlers.size(), 0u);
    EXPECT_EQ(vm->heap.native_depth, 0u);
  }
};

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(VmTest, FreshMachineHasTheGlobalsInConstructionOrder) {
  // The first BUILTIN_COUNT globals are native functions whose native index equals their slot. The
  // test checks slot 0, nth, and slot 158, nano-time.
  ASSERT_EQ(vm->globals.size(), kFreshGlobals);
  EXPECT_EQ(vm->globals[0].tag, Tag::NativeFn);
  EXPECT_EQ(vm->globals[0].as.native, 0);
  EXPECT_EQ(vm->globals[158].tag, Tag::NativeFn);
  EXPECT_EQ(vm->globals[158].as.native, 158);
  EXPECT_EQ(vm->global_index.at(name("nth")), 0u);
  EXPECT_EQ(vm->global_index.at(name("nano-time")), 158u);

  // After the builtins come three effects and then the optics, in exactly this order; each name
  // must sit at BUILTIN_COUNT plus its position in this list.
  const char* rest[] = {"exn",   "console", "random", "each", "_vals",
                        "_keys", "deep",    "DEEP",   "_some"};
  for (std::uint32_t j = 0; j < 9; ++j)
    EXPECT_EQ(vm->global_index.at(name(rest[j])), BUILTIN_COUNT + j) << rest[j];

  // The first global after the builtins is the exn effect object, carrying the fixed kExnEffectId
  // and its interned name.
  const Effect* exn = heap_get_as<Effect>(vm->heap, vm->globals[BUILTIN_COUNT]);
  ASSERT_NE(exn, nullptr);
  EXPECT_EQ(exn->id, kExnEffectId);
  EXPECT_EQ(vm->interner.resolve(exn->name), "exn");
  const Effect* console = heap_get_as<Effect>(vm->heap, vm->globals[BUILTIN_COUNT + 1]);
  ASSERT_NE(console, nullptr);
  // console has three operations; the third, read-line, takes no arguments.
  ASSERT_EQ(console->operations.size(), 3u);
  EXPECT_EQ(vm->interner.resolve(console->operations[2].name), "read-line");
  EXPECT_EQ(console->operations[2].arity, 0);

  // The last of the nine globals holds the Some optic.
  const Optic* some = heap_get_as<Optic>(vm->heap, vm->globals[BUILTIN_COUNT + 8]);
  ASSERT_NE(some, nullptr);
  EXPECT_EQ(some->kind.tag(), OpticTag::Some);
  // The optics occupy slots 1 to 5 at version 1.
  EXPECT_EQ(vm->builtin_optics[0], (HeapKey{1, 1}));
  EXPECT_EQ(vm->builtin_optics[4], (HeapKey{5, 1}));
  // deep and DEEP
  EXPECT_EQ(vm->globals[BUILTIN_COUNT + 6].as.key, vm->globals[BUILTIN_COUNT + 7].as.key);

  // No program-defined effect exists yet, so the next id to hand out is 1. A fresh machine also
  // has no macros and no reduce signal type.
  EXPECT_EQ(vm->next_effect_id, 1u);
  EXPECT_FALSE(vm->reduce_signal_type.has_value());
  EXPECT_TRUE(vm->macros.empty());
}

TEST_F(VmTest, DocumentationCoversTheDocumentedBuiltinsOnly) {
  // 155 builtins carry documentation, and internal ones such as __make_effect__ and assert-failed
  // have none. A builtin's entry has no source location, and its text is the signature, a newline,
  // then the description.
  EXPECT_EQ(vm->docs.size(), 155u);
  EXPECT_EQ(vm->docs.count(name("__make_effect__")), 0u);
  EXPECT_EQ(vm->docs.count(name("assert-failed")), 0u);
  const DocEntry& nth = vm->docs.at(name("nth"));
  EXPECT_EQ(nth.kind, DocKind::Builtin);
  EXPECT_FALSE(nth.location.has_value());
  EXPECT_EQ(nth.text, "Coll a × Int -> a\nReturns element at index.");
}

TEST_F(VmTest, FindEffectIdLooksAtTheGlobalsWithoutInterning) {
  // The three built-in effects resolve to their fixed ids.
  EXPECT_EQ(find_effect_id(*vm, "exn"), kExnEffectId);
  EXPECT_EQ(find_effect_id(*vm, "console"), kConsoleEffectId);
  EXPECT_EQ(find_effect_id(*vm, "random"), kRandomEffectId);
  // each is a global, but it holds an optic rather than an effect, so it has no effect id.
  EXPECT_EQ(find_effect_id(*vm, "each"), std::nullopt);
  // A lookup of an unknown name must not intern it: the interner's size is the same after the
  // miss.
  const std::size_t interned = vm->interner.size();
  EXPECT_EQ(find_effect_id(*vm, "never-seen-name"), std::nullopt);
  EXPECT_EQ(vm->interner.size(), interned);
  // The lookup reads the current value of the global. Once exn is rebound to an integer it finds
  // no effect and returns nullopt.
  define_global(*vm, name("exn"), i(1));
  EXPECT_EQ(find_effect_id(*vm, "exn"), std::nullopt);
}

TEST_F(VmTest, DefineGlobalKeepsPositionsAndAppendsNewNames) {
  // Redefining a builtin overwrites its slot in place, so slot 0 now holds 5, and the table does
  // not grow. A new name is appended at the first free index, kFreshGlobals.
  define_global(*vm, name("nth"), i(5));
  EXPECT_EQ(vm->globals.size(), kFreshGlobals);
  EXPECT_EQ(vm->globals[0].as.integer, 5);
  define_global(*vm, name("fresh"), i(6));
  EXPECT_EQ(vm->global_index.at(name("fresh")), kFreshGlobals);
  // The machine's own walk prototype comes first.
  const std::size_t first = vm->prototypes.size();
  // Each add_prototype call returns the next index in sequence.
  EXPECT_EQ(add_prototype(*vm, Prototype{}), first);
  EXPECT_EQ(add_prototype(*vm, Prototype{}), first + 1);
}

TEST_F(VmTest, ReservedGlobalSlotsAreFilledByTheirDefinition) {
  // Reserving a name that is already defined returns its slot. A new name gets an appended slot,
  // and reserving it again returns that same slot without growing the table.
  EXPECT_EQ(reserve_global(*vm, name("nth")), 0u);
  EXPECT_EQ(reserve_global(*vm, name("pending")), kFreshGlobals);
  EXPECT_EQ(reserve_global(*vm, name("pending")), kFreshGlobals);
  EXPECT_EQ(vm->globals.size(), kFreshGlobals + 1);
  // A reserved slot is not yet a binding. find_global misses it, and reading it gives an
  // UndefinedVariable error that carries the name.
  EXPECT_EQ(vm->find_global(name("pending")), std::nullopt);
  EXPECT_TRUE(may_be_unbound_global(vm->globals[kFreshGlobals]));
  ASSERT_TRUE(unbound_global_read(*vm, kFreshGlobals).has_value());
  EXPECT_EQ(unbound_global_read(*vm, kFreshGlobals)->kind, VmErrorKind::UndefinedVariable);
  EXPECT_EQ(unbound_global_read(*vm, kFreshGlobals)->text, "pending");
  // Defining a different name appends after the reserved slot rather than taking it.
  define_global(*vm, name("other"), i(1));
  EXPECT_EQ(vm->find_global(name("other")), kFreshGlobals + 1);
  // Defining the reserved name fills the slot it reserved, after which reads succeed. Reserving it
  // again reuses the slot, so the table ends two entries larger.
  define_global(*vm, name("pending"), i(2));
  EXPECT_EQ(vm->find_global(name("pending")), kFreshGlobals);
  EXPECT_EQ(vm->globals[kFreshGlobals].as.integer, 2);
  EXPECT_FALSE(unbound_global_read(*vm, kFreshGlobals).has_value());
  EXPECT_EQ(reserve_global(*vm, name("pending")), kFreshGlobals);
  EXPECT_EQ(vm->globals.size(), kFreshGlobals + 2);
}

TEST_F(VmTest, PredefinedOpticsSurviveRedefinitionAndCollection) {
  // Rebinding the optic names drops the globals' references to the optics; builtin_optics must
  // keep them alive on its own.
  define_global(*vm, name("deep"), Value::nil());
  define_global(*vm, name("DEEP"), Value::nil());
  const std::uint64_t before = vm->heap.collections;
  // A threshold of zero makes collect_if_due collect now. The optic at builtin_optics[3] must
  // survive that collection.
  vm->heap.gc_threshold = 0;
  collect_if_due(vm->heap);
  EXPECT_GT(vm->heap.collections, before);
  EXPECT_NE(heap_get_as<Optic>(vm->heap, vm->builtin_optics[3]), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Error texts

TEST(VmErrorText, EveryKindDisplaysItsText) {
  // Each kind pairs its display text with a kind name. The kind name is the :type the exn handler
  // receives, as RuntimeErrorsAreOfferedToTheExnHostHandler shows for division-by-zero.
  struct Case {
    VmError error;
    const char* text;
    const char* kind;
  };
  const Case cases[] = {
      {VmError::type_error("expected numbers"), "Type error: expected numbers", "type-error"},
      {VmError::value_error("bad"), "Value error: bad", "value-error"},
      {VmError::stack_underflow(), "Stack underflow", "stack-underflow"},
      {VmError::invalid_opcode(43), "Invalid opcode: 43", "invalid-opcode"},
      {VmError::undefined_variable("foo"), "Undefined variable: foo", "undefined-variable"},
      {VmError::not_callable(), "Value is not callable", "not-callable"},
      {VmError::arity(1, 2), "Wrong number of arguments: expected 1, got 2", "arity-error"},
      {VmError::index_out_of_bounds(-1, 3), "Index -1 out of bounds for length 3",
       "index-out-of-bounds"},
      {VmError::invalid_continuation(), "Invalid continuation", "invalid-continuation"},
      {VmError::unhandled_effect("Ask", 5), "Unhandled effect: Ask", "effect-not-handled"},
      {VmError::unhandled_effect(std::nullopt, 5), "Unhandled effect: effect #5",
       "effect-not-handled"},
      {VmError::unhandled_operation("Ask", "ask", 5), "Unhandled operation 'Ask/ask' ",
       "operation-not-handled"},
      {VmError::unhandled_operation(std::nullopt, "ask", 5),
       "Unhandled operation 'ask' on effect #5", "operation-not-handled"},
      {VmError::division_by_zero(), "Division by zero", "division-by-zero"},
      {VmError::assertion_failed("x"), "Assertion failed: x", "assertion-failed"},
      {VmError::no_matching_clause(), "No matching clause", "no-matching-clause"},
      {VmError::stack_overflow(), "Stack overflow", "stack-overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_STREQ(c.error.kind_name(), c.kind);
    // A RuntimeError with no location and an empty trace must print exactly the text of the error
    // it wraps.
    RuntimeError wrapped{std::nullopt, c.error, {}};
    EXPECT_EQ(to_string(wrapped), c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// Data movement, arithmetic and comparison, one small program per case

TEST_F(VmTest, InstructionTable) {
  // Each case builds code that leaves its answer on the stack. The loop appends the Return, so a
  // case that fails never reaches it.
  struct Case {
    const char* what;
    std::function<void(VmTest&, Code&)> build;
    const char* expected;
  };
  using O = Opcode;
  // All cases run on the one fixture machine in order. The x defined by "define then read" is the
  // first name defined after construction, so it sits at kFreshGlobals, and "indexed global"
  // redefines it in the same slot.
  const Case cases[] = {
      {"load and return", [](VmTest& t, Code& c) { c.load(t.i(7)); }, "7"},
      {"pop takes the top", [](VmTest& t, Code& c) { c.load(t.i(1)).load(t.i(2)).op(O::Pop); },
       "1"},
      {"pop on empty", [](VmTest&, Code& c) { c.op(O::Pop); }, "error: Stack underflow"},
      {"dup", [](VmTest& t, Code& c) { c.load(t.i(3)).op(O::Dup).op(O::Add); }, "6"},
      {"dup on empty", [](VmTest&, Code& c) { c.op(O::Dup); }, "error: Stack underflow"},
      {"get local at the stack length", [](VmTest&, Code& c) { c.op(O::GetLocal, 0); },
       "error: Index 0 out of bounds for length 0"},
      {"get local index is absolute", [](VmTest& t, Code& c) { c.load(t.i(1)).op(O::GetLocal, 1); },
       "error: Index 1 out of bounds for length 1"},
      {"set local then get",
       [](VmTest& t, Code& c) { c.locals(1).load(t.i(9)).op(O::SetLocal, 0).op(O::GetLocal, 0); },
       "9"},
      {"set local beyond the stack", [](VmTest& t, Code& c) { c.load(t.i(9)).op(O::SetLocal, 0); },
       "error: Index 0 out of bounds for length 0"},
      {"upvalue without closure", [](VmTest&, Code& c) { c.op(O::GetUpvalue, 0); },
       "error: Type error: no closure for upvalue access"},
      {"set upvalue without closure", [](VmTest&, Code& c) { c.op(O::SetUpvalue, 0); },
       "error: Type error: no closure for upvalue access"},
      {"undefined global", [](VmTest& t, Code& c) { c.ab(O::GetGlobal, c.k(t.sym("nope"))); },
       "error: Undefined variable: nope"},
      {"global name not a symbol", [](VmTest& t, Code& c) { c.ab(O::GetGlobal, c.k(t.i(1))); },
       "error: Type error: expected symbol"},
      {"define then read",
       [](VmTest& t, Code& c) {
         // DefineGlobal pops the value and binds it under the symbol constant; GetGlobal then
         // reads it back by name.
         c.load(t.i(4)).ab(O::DefineGlobal, c.k(t.sym("x"))).ab(O::GetGlobal, c.k(t.sym("x")));
       },
       "4"},
      {"define with a non-symbol",
       [](VmTest& t, Code& c) { c.load(t.i(4)).ab(O::DefineGlobal, c.k(t.i(0))); },
       "error: Type error: expected symbol"},
      {"set global on empty stack", [](VmTest& t, Code& c) { c.ab(O::SetGlobal, c.k(t.sym("x"))); },
       "error: Stack underflow"},
      {"indexed global",
       [](VmTest& t, Code& c) {
         // GetGlobalIndexed reads slot kFreshGlobals directly, with no name lookup.
         c.load(t.i(4)).ab(O::DefineGlobal, c.k(t.sym("x"))).ab(O::GetGlobalIndexed, kFreshGlobals);
       },
       "4"},
      {"indexed global past the table", [](VmTest&, Code& c) { c.ab(O::GetGlobalIndexed, 500); },
       "error: Undefined variable: global #500"},
      {"add", [](VmTest& t, Code& c) { c.load(t.i(2)).load(t.i(40)).op(O::Add); }, "42"},
      {"add overflows", [](VmTest& t, Code& c) { c.load(t.i(kMax)).load(t.i(1)).op(O::Add); },
       "error: Type error: ratio overflow"},
      {"sub overflows", [](VmTest& t, Code& c) { c.load(t.i(kMin)).load(t.i(1)).op(O::Sub); },
       "error: Type error: ratio overflow"},
      {"mul overflows",
       [](VmTest& t, Code& c) { c.load(t.i(4611686018427387904)).load(t.i(2)).op(O::Mul); },
       "error: Type error: ratio overflow"},
      {"neg overflows", [](VmTest& t, Code& c) { c.load(t.i(kMin)).op(O::Neg); },
       "error: Type error: ratio overflow"},
      {"neg of a float flips the sign", [](VmTest& t, Code& c) { c.load(t.f(0.0)).op(O::Neg); },
       "-0"},
      {"neg of a string", [](VmTest& t, Code& c) { c.load(t.str("s")).op(O::Neg); },
       "error: Type error: expected number"},
      {"halves add to an int",
       [](VmTest& t, Code& c) { c.load(t.ratio(1, 2)).load(t.ratio(1, 2)).op(O::Add); }, "1"},
      {"int plus ratio", [](VmTest& t, Code& c) { c.load(t.i(1)).load(t.ratio(1, 2)).op(O::Add); },
       "3/2"},
      {"ratio plus float",
       [](VmTest& t, Code& c) { c.load(t.ratio(1, 2)).load(t.f(0.5)).op(O::Add); }, "1"},
      {"int plus string", [](VmTest& t, Code& c) { c.load(t.i(1)).load(t.str("a")).op(O::Add); },
       "error: Type error: expected numbers"},
      {"string plus int", [](VmTest& t, Code& c) { c.load(t.str("a")).load(t.i(1)).op(O::Add); },
       "error: Type error: expected numbers"},
      {"add with one operand", [](VmTest& t, Code& c) { c.load(t.i(1)).op(O::Add); },
       "error: Stack underflow"},
      {"div exact", [](VmTest& t, Code& c) { c.load(t.i(6)).load(t.i(4)).op(O::Div); }, "3/2"},
      {"div by zero", [](VmTest& t, Code& c) { c.load(t.i(1)).load(t.i(0)).op(O::Div); },
       "error: Division by zero"},
      {"smallest int over -1",
       [](VmTest& t, Code& c) { c.load(t.i(kMin)).load(t.i(-1)).op(O::Div); },
       "error: Type error: ratio overflow"},
      {"rem truncates", [](VmTest& t, Code& c) { c.load(t.i(-7)).load(t.i(2)).op(O::Rem); }, "-1"},
      {"smallest int rem -1",
       [](VmTest& t, Code& c) { c.load(t.i(kMin)).load(t.i(-1)).op(O::Rem); }, "0"},
      {"rem by zero", [](VmTest& t, Code& c) { c.load(t.i(7)).load(t.i(0)).op(O::Rem); },
       "error: Division by zero"},
      {"float rem", [](VmTest& t, Code& c) { c.load(t.f(7.5)).load(t.i(2)).op(O::Rem); }, "1.5"},
      {"rem by float zero is NaN",
       [](VmTest& t, Code& c) { c.load(t.i(7)).load(t.f(0.0)).op(O::Rem); }, "NaN"},
      {"rem of a ratio", [](VmTest& t, Code& c) { c.load(t.ratio(1, 2)).load(t.i(1)).op(O::Rem); },
       "error: Type error: expected numbers"},
      // Quot carries the row of `quot`: integers divide in place, the rest is the builtin's.
      {"quot truncates",
       [](VmTest& t, Code& c) { c.load(t.i(-7)).load(t.i(2)).ab(O::Quot, quot_row(), 2); }, "-3"},
      {"quot by -1",
       [](VmTest& t, Code& c) { c.load(t.i(7)).load(t.i(-1)).ab(O::Quot, quot_row(), 2); }, "-7"},
      {"smallest int quot -1",
       [](VmTest& t, Code& c) { c.load(t.i(kMin)).load(t.i(-1)).ab(O::Quot, quot_row(), 2); },
       "error: Type error: ratio overflow"},
      {"quot by zero",
       [](VmTest& t, Code& c) { c.load(t.i(7)).load(t.i(0)).ab(O::Quot, quot_row(), 2); },
       "error: Value error: division by zero"},
      {"quot of a float",
       [](VmTest& t, Code& c) { c.load(t.f(7.0)).load(t.i(2)).ab(O::Quot, quot_row(), 2); },
       "error: Type error: quot requires integers"},
      {"mod floors",
       [](VmTest& t, Code& c) { c.load(t.i(-7)).load(t.i(2)).ab(O::Mod, mod_row(), 2); }, "1"},
      {"mod by a negative divisor",
       [](VmTest& t, Code& c) { c.load(t.i(7)).load(t.i(-3)).ab(O::Mod, mod_row(), 2); }, "-2"},
      {"smallest int mod -1",
       [](VmTest& t, Code& c) { c.load(t.i(kMin)).load(t.i(-1)).ab(O::Mod, mod_row(), 2); }, "0"},
      {"mod by zero",
       [](VmTest& t, Code& c) { c.load(t.i(7)).load(t.i(0)).ab(O::Mod, mod_row(), 2); },
       "error: Value error: division by zero"},
      {"mod of a float",
       [](VmTest& t, Code& c) { c.load(t.i(7)).load(t.f(2.0)).ab(O::Mod, mod_row(), 2); },
       "error: Type error: mod requires integers"},
      {"quot with one operand",
       [](VmTest& t, Code& c) { c.load(t.i(7)).ab(O::Quot, quot_row(), 2); },
       "error: Stack underflow"},
      {"eq across kinds", [](VmTest& t, Code& c) { c.load(t.i(1)).load(t.f(1.0)).op(O::Eq); },
       "true"},
      {"not-eq across kinds",
       [](VmTest& t, Code& c) { c.load(t.i(1)).load(t.f(1.0)).op(O::NotEq); }, "false"},
      {"eq of equal strings",
       [](VmTest& t, Code& c) { c.load(t.str("a")).load(t.str("a")).op(O::Eq); }, "true"},
      {"lt ints", [](VmTest& t, Code& c) { c.load(t.i(1)).load(t.i(2)).op(O::Lt); }, "true"},
      {"ge ints", [](VmTest& t, Code& c) { c.load(t.i(1)).load(t.i(2)).op(O::Ge); }, "false"},
      {"le equal", [](VmTest& t, Code& c) { c.load(t.i(2)).load(t.f(2.0)).op(O::Le); }, "true"},
      {"nan compares false",
       [](VmTest& t, Code& c) { c.load(t.i(1)).load(t.f(std::nan(""))).op(O::Gt); }, "false"},
      {"ratio against nan",
       [](VmTest& t, Code& c) { c.load(t.ratio(1, 2)).load(t.f(std::nan(""))).op(O::Lt); },
       "error: Type error: invalid float"},
      {"ratio against float",
       [](VmTest& t, Code& c) { c.load(t.ratio(1, 3)).load(t.f(0.3333)).op(O::Lt); }, "false"},
      {"ratios exactly",
       [](VmTest& t, Code& c) { c.load(t.ratio(1, 3)).load(t.ratio(1, 2)).op(O::Lt); }, "true"},
      {"int against string", [](VmTest& t, Code& c) { c.load(t.i(1)).load(t.str("s")).op(O::Lt); },
       "error: Type error: expected numbers"},
      {"not of nil", [](VmTest&, Code& c) { c.load(Value::nil()).op(O::Not); }, "true"},
      {"not of zero", [](VmTest& t, Code& c) { c.load(t.i(0)).op(O::Not); }, "false"},
      {"not uses the low bit of a bool",
       [](VmTest&, Code& c) {
         Value odd_false = Value::from_bool(false);
         // Setting the byte to 2 gives a bool with its low bit clear, so Not treats it as false
         // and answers true.
         odd_false.as.boolean = 2;
         c.load(odd_false).op(O::Not);
       },
       "true"},
      {"jump skips", [](VmTest& t, Code& c) { c.load(t.i(1)).jump(O::Jump, 1).load(t.i(2)); }, "1"},
      {"jump by zero", [](VmTest& t, Code& c) { c.jump(O::Jump, 0).load(t.i(5)); }, "5"},
      {"jump-if-false on false",
       [](VmTest& t, Code& c) {
         // JumpIfFalse 2, counted from the word after it, skips the load of 1 and the Return and
         // lands on the load of 2.
         c.load(Value::from_bool(false))
             .jump(O::JumpIfFalse, 2)
             .load(t.i(1))
             .op(O::Return)
             .load(t.i(2));
       },
       "2"},
      {"jump-if-false on nil",
       [](VmTest& t, Code& c) {
         c.load(Value::nil()).jump(O::JumpIfFalse, 2).load(t.i(1)).op(O::Return).load(t.i(2));
       },
       "2"},
      {"jump-if-false ignores zero",
       [](VmTest& t, Code& c) {
         // Zero is truthy, so there is no jump and the run returns 1.
         c.load(t.i(0)).jump(O::JumpIfFalse, 2).load(t.i(1)).op(O::Return).load(t.i(2));
       },
       "1"},
      {"jump-if-false ignores the empty string",
       [](VmTest& t, Code& c) {
         // The empty string is a heap object, and it is truthy as well.
         c.load(t.str("")).jump(O::JumpIfFalse, 2).load(t.i(1)).op(O::Return).load(t.i(2));
       },
       "1"},
      {"jump-if-true pops its test",
       [](VmTest& t, Code& c) {
         // JumpIfTrue pops the 0 even though it is truthy, and the offset 0 falls through. The Pop
         // then removes the 9 and the run returns 3, which shows the tested value does not stay on
         // the stack.
         c.load(t.i(9)).load(t.i(0)).jump(O::JumpIfTrue, 0).op(O::Pop).load(t.i(3));
       },
       "3"},
      {"builtin by row",
       [](VmTest& t, Code& c) {
         // CallBuiltin with row 0, nth according to the construction test, and two arguments: nth
         // of [10 20] at index 1 is 20.
         c.load(t.i(10)).load(t.i(20)).ab(O::MakeVector, 2).load(t.i(1)).ab(O::CallBuiltin, 0, 2);
       },
       "20"},
      {"resume a non-object",
       [](VmTest& t, Code& c) { c.load(t.i(1)).load(t.i(2)).op(O::Resume); },
       "error: Type error: expected continuation"},
      {"resume a stale key",
       [](VmTest& t, Code& c) { c.load(Value::object(HeapKey{999, 1})).load(t.i(2)).op(O::Resume); },
       "error: Type error: expected continuation"},
      {"resume with one value", [](VmTest& t, Code& c) { c.load(t.i(1)).op(O::Resume); },
       "error: Stack underflow"},
      // A clause's exit word outside a clause run in place leaves the value to the Return.
      {"exit word outside a clause in place",
       [](VmTest& t, Code& c) { c.load(t.i(1)).load(t.i(2)).op(O::Resume, 1); },
       "2"},
      {"handler constant of another kind",
       [](VmTest& t, Code& c) { c.load(Value::nil()).ab(O::PushHandler, c.k(t.i(3))); },
       "error: Type error: expected symbol or effect for handler"},
      {"handler for a global that is no effect",
       [](VmTest& t, Code& c) { c.load(Value::nil()).ab(O::PushHandler, c.k(t.sym("each"))); },
       "error: Type error: expected effect"},
      {"handler value of another kind",
       [](VmTest& t, Code& c) { c.load(t.str("h")).ab(O::PushHandler, c.k(t.sym("exn"))); },
       "error: Type error: expected closure or map for handler"},
      {"perform-op with a non-symbol operation",
       [](VmTest& t, Code& c) {
         // PerformOp takes the effect and the operation as constant indices of one byte each, so
         // both constants must lie below 256; c is the argument count.
         auto e = static_cast<std::uint8_t>(c.k(t.sym("console")));
         auto o = static_cast<std::uint8_t>(c.k(t.i(1)));
         c.op(O::PerformOp, e, o, 0);
       },
       "error: Type error: expected symbol for operation"},
      {"invalid opcode", [](VmTest&, Code& c) { c.raw(48); }, "error: Invalid opcode: 48"},
      {"invalid opcode 255", [](VmTest&, Code& c) { c.raw(0x000000FF); },
       "error: Invalid opcode: 255"},
  };
  // eval turns errors into text, and checking the stack and frames after every case shows that a
  // failed case leaves nothing behind for the next.
  for (const Case& c : cases) {
    Code code;
    c.build(*this, code);
    code.op(Opcode::Return);
    EXPECT_EQ(eval(std::move(code)), c.expected) << c.what;
    EXPECT_EQ(vm->stack.size(), 0u) << c.what;
    EXPECT_EQ(vm->frames.size(), 0u) << c.what;
  }
}

// Code the compiler cannot produce is refused with an internal error (never read out of bounds),
// and the failed run leaves nothing behind.
TEST_F(VmTest, MalformedCodeIsAnInternalError) {
  using O = Opcode;
  // None of these cases can come from compiled code. The test expects run to throw InternalError
  // rather than return a RuntimeError, and the stacks to be empty after the throw.
  struct Case {
    const char* what;
    std::function<void(VmTest&, Code&)> build;
  };
  const Case cases[] = {
      {"runs off the end", [](VmTest& t, Code& c) { c.load(t.i(1)); }},
      {"empty code", [](VmTest&, Code&) {}},
      {"constant past the table", [](VmTest&, Code& c) { c.ab(O::LoadConst, 3).op(O::Return); }},
      {"global name past the table", [](VmTest&, Code& c) { c.ab(O::GetGlobal, 0).op(O::Return); }},
      {"jump past the end",
       [](VmTest& t, Code& c) { c.load(t.i(1)).jump(O::Jump, 5).op(O::Return); }},
      {"jump before the start", [](VmTest&, Code& c) { c.jump(O::Jump, -3).op(O::Return); }},
  };
  // Each case gets a new Code, but all run on the same machine, so cleanliness after one throw
  // matters for the next case.
  for (const Case& c : cases) {
    Code code;
    c.build(*this, code);
    EXPECT_THROW(run(std::move(code)), InternalError) << c.what;
    expect_clean_stacks();
  }
  // A malformed word that is never executed does no harm.
  Code fine;
  // The LoadConst names index 99 in a one-entry table but sits after the Return, so it is never
  // executed and the run returns 4.
  fine.load(i(4)).op(O::Return).ab(O::LoadConst, 99);
  EXPECT_EQ(eval(std::move(fine)), "4");
}

TEST_F(VmTest, DefineGlobalNamesAnUnnamedEffectOnce) {
  // An effect inserted without a name takes the name of the first global it is defined under.
  Effect effect;
  effect.id = 77;
  Value e = Value::object(heap_insert(vm->heap, HeapObject(std::move(effect))));
  Code c;
  c.load(e).ab(Opcode::DefineGlobal, c.k(sym("Ask")));
  c.load(e).ab(Opcode::DefineGlobal, c.k(sym("Other")));
  c.load(e).op(Opcode::Return);
  ASSERT_TRUE(run(std::move(c)).has_value());
  // Later definitions bind more names to the same effect without renaming it, so find_effect_id
  // finds 77 under "Other" while find_effect_name still answers Ask.
  EXPECT_EQ(vm->interner.resolve(heap_get_as<Effect>(vm->heap, e)->name), "Ask");
  EXPECT_EQ(find_effect_id(*vm, "Other"), 77u);
  EXPECT_EQ(find_effect_name(*vm, 77), "Ask");
}

// ---------------------------------------------------------------------------------------------
// Objects

TEST_F(VmTest, CollectionLiterals) {
  using O = Opcode;
  {
    Code c;
    // MakeVector 2 pops two values and keeps them in the order they were pushed.
    c.load(i(1)).load(i(2)).ab(O::MakeVector, 2).op(O::Return);
    EXPECT_EQ(eval(std::move(c)), "[1 2]");
  }
  {
    Code c; // more elements asked for than the stack holds: all of them, no error
    c.load(i(1)).ab(O::MakeList, 5).op(O::Return);
    EXPECT_EQ(eval(std::move(c)), "(1)");
  }
  {
    Code c; // a later equal key keeps the later value; equal strings are one key
    c.load(str("k")).load(i(1)).load(str("k")).load(i(2)).ab(O::MakeMap, 2).op(O::Return);
    EXPECT_EQ(eval(std::move(c)), "{\"k\" 2}");
  }
  {
    Code c;
    // Four values with two equal pairs, the ints 1 and the strings "a", leave a set of two
    // members. The count is read from the heap object, not from printed text.
    c.load(i(1)).load(i(1)).load(str("a")).load(str("a")).ab(O::MakeSet, 4).op(O::Return);
    auto r = run(std::move(c));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(heap_get_as<SetObject>(vm->heap, *r)->set.size(), 2u);
  }
  {
    Code c; // two empty lists are distinct objects that compare equal
    c.ab(O::MakeList, 0).ab(O::MakeList, 0).op(O::Eq).op(O::Return);
    EXPECT_EQ(eval(std::move(c)), "true");
  }
}

TEST_F(VmTest, VariantsAndKeywordFieldLookup) {
  Spur x = name("x");
  Spur y = name("y");
  std::vector<VariantInfo> variants;
  // Pt has fields x and y. Origin has no fields and is given a prebuilt shared instance, `none`.
  variants.push_back(*make_variant_info(name("Pt"), {x, y}));
  HeapKey none = heap_insert(vm->heap, HeapObject(Variant{{}, VariantTag::make(0, 1)}));
  variants.push_back(*make_variant_info(name("Origin"), {}, none));
  // The first data type registered on this machine gets type id 0, which the MakeVariant and
  // MatchVariant operands below name.
  ASSERT_EQ(vm->types.register_data_type(name("P"), std::move(variants)), 0u);

  using O = Opcode;
  {
    Code c;
    // MakeVariant's a operand is the type id and c the variant index, 0 being Pt; it pops the two
    // field values. Calling the keyword :y with the variant as its one argument reads that field
    // by name, giving 2.
    c.load(i(1)).load(i(2)).op(O::MakeVariant, 0, 0, 0);
    c.load(kw("y")).op(O::Call, 1).op(O::Return);
    EXPECT_EQ(eval(std::move(c)), "2");
  }
  {
    Code c; // an absent field gives the default
    // 9 is the default argument after the variant; :z names no field, so the default comes back.
    c.load(i(1)).load(i(2)).op(O::MakeVariant, 0, 0, 0).load(i(9));
    c.load(kw("z")).op(O::Call, 2).op(O::Return);
    EXPECT_EQ(eval(std::move(c)), "9");
  }
  {
    Code c; // a field-less variant is its shared instance
    // Variant index 1 is Origin, which has no fields; MakeVariant returns the shared key rather
    // than allocating a new object.
    c.op(O::MakeVariant, 0, 0, 1).op(O::Return);
    auto r = run(std::move(c));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->as.key, none);
  }
  {
    Code c;
    // Type id 7 was never registered.
    c.op(O::MakeVariant, 7, 0, 0).op(O::Return);
    EXPECT_EQ(eval(std::move(c)), "error: Type error: unknown variant type");
  }
  // The test of a variant's tag and the read of a field by position, alone and before the jump
  // they are compiled ahead of.
  struct Case {
    const char* what;
    void (*build)(VmTest&, Code&);
    const char* result;
  };
  const Case cases[] = {
      {"the variant tested for",
       [](VmTest& t, Code& c) {
         // MatchVariant replaces the value with a bool, comparing both the type id in a and the
         // variant index in c; any other value, even a non-variant, gives false rather than an
         // error.
         c.load(t.i(1)).load(t.i(2)).op(O::MakeVariant, 0, 0, 0).op(O::MatchVariant, 0, 0, 0);
       },
       "true"},
      {"another variant of the type",
       [](VmTest& t, Code& c) {
         c.load(t.i(1)).load(t.i(2)).op(O::MakeVariant, 0, 0, 0).op(O::MatchVariant, 0, 0, 1);
       },
       "false"},
      {"another type",
       [](VmTest& t, Code& c) {
         c.load(t.i(1)).load(t.i(2)).op(O::MakeVariant, 0, 0, 0).op(O::MatchVariant, 1, 0, 0);
       },
       "false"},
      {"not a variant", [](VmTest& t, Code& c) { c.load(t.i(1)).op(O::MatchVariant, 0, 0, 0); },
       "false"},
      {"a match before a jump",
       [](VmTest& t, Code& c) {
         c.op(O::MakeVariant, 0, 0, 1).op(O::MatchVariant, 0, 0, 1).jump(O::JumpIfFalse, 2);
         c.load(t.i(5)).op(O::Return).load(t.i(6));
       },
       "5"},
      {"a mismatch before a jump",
       [](VmTest& t, Code& c) {
         c.op(O::MakeVariant, 0, 0, 1).op(O::MatchVariant, 0, 0, 0).jump(O::JumpIfFalse, 2);
         c.load(t.i(5)).op(O::Return).load(t.i(6));
       },
       "6"},
      {"a field",
       [](VmTest& t, Code& c) {
         // VariantField reads by position, so field 1 of Pt{1, 2} is 2. Past the last field, or on
         // a value that is not a variant, the answer is nil rather than an error.
         c.load(t.i(1)).load(t.i(2)).op(O::MakeVariant, 0, 0, 0).op(O::VariantField, 1);
       },
       "2"},
      {"a field past the last",
       [](VmTest& t, Code& c) {
         c.load(t.i(1)).load(t.i(2)).op(O::MakeVariant, 0, 0, 0).op(O::VariantField, 2);
       },
       "nil"},
      {"a field of a vector",
       [](VmTest& t, Code& c) { c.load(t.i(1)).ab(O::MakeVector, 1).op(O::VariantField, 0); },
       "nil"},
  };
  // Each case builds into a new Code and gets the Return appended before it runs.
  for (const Case& k : cases) {
    Code c;
    k.build(*this, c);
    c.op(O::Return);
    EXPECT_EQ(eval(std::move(c)), k.result) << k.what;
  }
  expect_clean_stacks();
}

TEST_F(VmTest, ClosuresCaptureAndSetUpvalues) {
  using O = Opcode;
  // inner(n) = n + capture0, and capture0 := n as a side effect.
  Code inner;
  // The inner prototype has one parameter in local 0 and reads and writes its capture through
  // upvalue 0.
  inner.params(1).locals(1);
  inner.op(O::GetLocal, 0).op(O::GetUpvalue, 0).op(O::Add);
  inner.op(O::GetLocal, 0).op(O::SetUpvalue, 0).op(O::Return);
  std::uint32_t p = add(std::move(inner));

  Code top;
  // MakeClosure with a capture count of 1 takes the 10 from the stack as capture 0. The closure is
  // stored in global g, so both calls below work on the same capture.
  top.load(i(10)).ab(O::MakeClosure, static_cast<std::uint16_t>(p), 1);
  top.ab(O::DefineGlobal, top.k(sym("g")));
  top.load(i(5)).ab(O::GetGlobal, top.k(sym("g"))).op(O::Call, 1);
  // This second call sees the 5 that the first call's SetUpvalue stored, not the original 10.
  top.load(i(1)).ab(O::GetGlobal, top.k(sym("g"))).op(O::Call, 1);
  top.op(O::Add).op(O::Return);
  EXPECT_EQ(eval(std::move(top)), "21"); // (5 + 10) + (1 + 5)
}

TEST_F(VmTest, TemplateClosuresShareTheirRecord) {
  using O = Opcode;
  Code body;
  // The body takes no parameters and returns capture 0.
  body.params(0).locals(0).op(O::GetUpvalue, 0).op(O::Return);
  std::uint32_t b = add(std::move(body));
  FunctionClause clause;
  clause.body_prototype = b;
  // One template serves both closures below. Each MakeTemplateClosure pops its own capture, 1 and
  // then 2, so the two calls return 1 and 2 and their sum is 3.
  Value t = templ({clause});
  Code c;
  c.load(i(1)).ab(O::MakeTemplateClosure, c.k(t), 1).op(O::Call, 0);
  c.load(i(2)).ab(O::MakeTemplateClosure, c.k(t), 1).op(O::Call, 0).op(O::Add).op(O::Return);
  EXPECT_EQ(eval(std::move(c)), "3");

  Code bad;
  // Constant index 3 with an empty constant table fails here as a type error, whereas LoadConst
  // past the table is an internal error.
  bad.ab(O::MakeTemplateClosure, 3, 0).op(O::Return);
  EXPECT_EQ(eval(std::move(bad)), "error: Type error: expected closure template constant");
  Code wrong;
  // A constant that exists but is a string is refused with a different message.
  wrong.ab(O::MakeTemplateClosure, wrong.k(str("s")), 0).op(O::Return);
  EXPECT_EQ(eval(std::move(wrong)), "error: Type error: expected closure template");
}

// ---------------------------------------------------------------------------------------------
// Calls and frames

// loop(n, acc): n = 0 ? acc : loop(n - 1, acc + n), the call made by `via`.
std::uint32_t add_sum_loop(VmTest& t, Opcode via, Code& top) {
  using O = Opcode;
  // Locals 0 and 1 are n and acc. For n = 3 and acc = 0 the calls go (3, 0), (2, 3), (1, 5), (0,
  // 6) and the last returns 6.
  Code f;
  f.params(2).locals(2);
  // JumpIfFalse 2 skips the two-word return of acc whenever n is not 0.
  f.op(O::GetLocal, 0).load(Value::from_int(0)).op(O::Eq).jump(O::JumpIfFalse, 2);
  f.op(O::GetLocal, 1).op(O::Return);
  // Arguments are pushed in parameter order, n - 1 then acc + n, and the callee is loaded last so
  // that it is on top.
  f.op(O::GetLocal, 0).load(Value::from_int(1)).op(O::Sub);
  f.op(O::GetLocal, 1).op(O::GetLocal, 0).op(O::Add);
  // The function finds itself through the global loop on every call, so top must define that
  // global before the first call runs.
  f.ab(O::GetGlobal, f.k(Value::symbol(t.vm->interner.get_or_intern("loop"))))
      .op(via, 2)
      .op(O::Return);
  std::uint32_t p = t.add(std::move(f));
  // The closure creation and the definition are appended to top; the caller appends the first
  // call. The prototype index is returned.
  top.ab(O::MakeClosure, static_cast<std::uint16_t>(p), 0);
  top.ab(O::DefineGlobal, top.k(Value::symbol(t.vm->interner.get_or_intern("loop"))));
  return p;
}

TEST_F(VmTest, TailCallsReuseTheFrame) {
  Code top;
  // With TailCall each iteration replaces its frame, so all 300000 finish: 300000 × 300001 / 2 =
  // 45000150000.
  add_sum_loop(*this, Opcode::TailCall, top);
  // Far more iterations than the frame limit allows nested frames.
  top.load(i(300000)).load(i(0)).ab(Opcode::GetGlobal, top.k(sym("loop"))).op(Opcode::Call, 2);
  top.op(Opcode::Return);
  EXPECT_EQ(eval(std::move(top)), "45000150000");
  expect_clean_stacks();
}

TEST_F(VmTest, DeepRecursionFailsWithStackOverflowAndIsNotOffered) {
  int offered = 0;
  // If the exn handler were offered the overflow it would resume with nil; counting its calls
  // shows that a stack overflow bypasses it.
  vm->host_handlers[kExnEffectId] = std::make_shared<FnHandler>([&](Vm&, Spur, std::vector<Value>) {
    ++offered;
    return HandlerOutcome::resume(Value::nil());
  });
  Code top;
  // The same loop with a plain Call nests one frame per iteration and reaches the frame limit. The
  // error's trace has one entry per frame, kMaxFrames of them.
  add_sum_loop(*this, Opcode::Call, top);
  top.load(i(300000)).load(i(0)).ab(Opcode::GetGlobal, top.k(sym("loop"))).op(Opcode::Call, 2);
  top.op(Opcode::Return);
  auto r = run(std::move(top));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "Stack overflow");
  EXPECT_EQ(offered, 0);
  EXPECT_EQ(r.error().trace.size(), kMaxFrames);
  expect_clean_stacks();

  // The machine goes on: the same function within the limit.
  Code again;
  // The overflow emptied the stacks, so a run of 1000 iterations, 1000 × 1001 / 2 = 500500, fits
  // again.
  again.load(i(1000)).load(i(0)).ab(Opcode::GetGlobal, again.k(sym("loop"))).op(Opcode::Call, 2);
  again.op(Opcode::Return);
  EXPECT_EQ(eval(std::move(again)), "500500");
}

TEST_F(VmTest, NonFunctionCallees) {
  using O = Opcode;
  // In every case the callee is pushed last, above its arguments, and Call's byte is the argument
  // count.
  struct Case {
    const char* what;
    std::function<void(VmTest&, Code&)> build;
    const char* expected;
  };
  // Builds {:a 1}. MakeMap counts pairs, so its operand of 1 means one key and one value.
  auto map_a1 = [](VmTest& t, Code& c) {
    c.load(t.kw("a")).load(Value::from_int(1)).ab(O::MakeMap, 1);
  };
  // Builds [10 20 30].
  auto vec3 = [](Code& c) {
    c.load(Value::from_int(10))
        .load(Value::from_int(20))
        .load(Value::from_int(30))
        .ab(O::MakeVector, 3);
  };
  // kFirstHostIndex equals BUILTIN_COUNT, which is the exn effect's slot on a fresh machine, so
  // the "effect object" case calls an effect.
  const Case cases[] = {
      {"keyword on a map",
       [&](VmTest& t, Code& c) {
         map_a1(t, c);
         c.load(t.kw("a")).op(O::Call, 1);
       },
       "1"},
      {"keyword default",
       [&](VmTest& t, Code& c) {
         map_a1(t, c);
         // Two arguments, the map and then a default. :b is absent, so the default 0 comes back.
         c.load(t.i(0)).load(t.kw("b")).op(O::Call, 2);
       },
       "0"},
      {"keyword finds a nil value",
       [](VmTest& t, Code& c) {
         // The map holds :a mapped to nil, and the test expects nil rather than the default 0: a
         // key that maps to nil counts as present for a keyword call.
         c.load(t.kw("a"))
             .load(Value::nil())
             .ab(O::MakeMap, 1)
             .load(t.i(0))
             .load(t.kw("a"))
             .op(O::Call, 2);
       },
       "nil"},
      {"keyword on a number",
       [](VmTest& t, Code& c) { c.load(t.i(5)).load(t.kw("a")).op(O::Call, 1); }, "nil"},
      {"keyword on nil with default",
       [](VmTest& t, Code& c) { c.load(Value::nil()).load(t.i(7)).load(t.kw("a")).op(O::Call, 2); },
       "7"},
      {"keyword without arguments", [](VmTest& t, Code& c) { c.load(t.kw("a")).op(O::Call, 0); },
       "error: Wrong number of arguments: expected 1, got 0"},
      {"keyword with three",
       [](VmTest& t, Code& c) {
         c.load(t.i(1)).load(t.i(1)).load(t.i(1)).load(t.kw("a")).op(O::Call, 3);
       },
       "error: Wrong number of arguments: expected 1, got 3"},
      {"vector index",
       [&](VmTest& t, Code& c) {
         // A vector called with one integer indexes into it: [10 20 30] at 1 is 20.
         c.load(t.i(1));
         vec3(c);
         c.op(O::Call, 1);
       },
       "20"},
      {"vector index at the length",
       [&](VmTest& t, Code& c) {
         c.load(t.i(3));
         vec3(c);
         c.op(O::Call, 1);
       },
       "error: Index 3 out of bounds for length 3"},
      {"vector negative index",
       [&](VmTest& t, Code& c) {
         c.load(t.i(-1));
         vec3(c);
         c.op(O::Call, 1);
       },
       "error: Index -1 out of bounds for length 3"},
      {"vector index beyond 32 bits",
       [&](VmTest& t, Code& c) {
         // 2^32 is reported with its full value, so the index is not cut to 32 bits before the
         // range test.
         c.load(t.i(4294967296));
         vec3(c);
         c.op(O::Call, 1);
       },
       "error: Index 4294967296 out of bounds for length 3"},
      {"vector float index",
       [&](VmTest& t, Code& c) {
         c.load(t.f(1.0));
         vec3(c);
         c.op(O::Call, 1);
       },
       "error: Type error: vector index must be integer"},
      {"vector two arguments",
       [&](VmTest& t, Code& c) {
         c.load(t.i(1)).load(t.i(1));
         vec3(c);
         c.op(O::Call, 2);
       },
       "error: Wrong number of arguments: expected 1, got 2"},
      {"list is not callable",
       [](VmTest& t, Code& c) { c.load(t.i(0)).load(t.i(1)).ab(O::MakeList, 1).op(O::Call, 1); },
       "error: Value is not callable"},
      {"set member",
       [](VmTest& t, Code& c) {
         // A set called with a value returns the member itself, 2 here, and nil for a value it
         // lacks, 3.
         c.load(t.i(2)).load(t.i(1)).load(t.i(2)).ab(O::MakeSet, 2).op(O::Call, 1);
       },
       "2"},
      {"set non-member",
       [](VmTest& t, Code& c) {
         c.load(t.i(3)).load(t.i(1)).load(t.i(2)).ab(O::MakeSet, 2).op(O::Call, 1);
       },
       "nil"},
      {"set holding false",
       [](VmTest&, Code& c) {
         // A set holding false returns false for that member, so the answer alone does not
         // distinguish a member false from a miss.
         c.load(Value::from_bool(false))
             .load(Value::from_bool(false))
             .ab(O::MakeSet, 1)
             .op(O::Call, 1);
       },
       "false"},
      {"map call",
       [&](VmTest& t, Code& c) {
         // The map itself as callee, with the key as its argument, looks up like the keyword call
         // above.
         c.load(t.kw("a"));
         map_a1(t, c);
         c.op(O::Call, 1);
       },
       "1"},
      {"map call default",
       [&](VmTest& t, Code& c) {
         c.load(t.kw("b")).load(t.kw("none"));
         map_a1(t, c);
         c.op(O::Call, 2);
       },
       ":none"},
      {"map call without arguments",
       [&](VmTest& t, Code& c) {
         map_a1(t, c);
         c.op(O::Call, 0);
       },
       "error: Wrong number of arguments: expected 1, got 0"},
      {"int", [](VmTest& t, Code& c) { c.load(t.i(2)).load(t.i(1)).op(O::Call, 1); },
       "error: Value is not callable"},
      {"string", [](VmTest& t, Code& c) { c.load(t.i(0)).load(t.str("s")).op(O::Call, 1); },
       "error: Value is not callable"},
      {"nil", [](VmTest&, Code& c) { c.load(Value::nil()).op(O::Call, 0); },
       "error: Value is not callable"},
      {"effect object",
       [](VmTest&, Code& c) { c.ab(O::GetGlobalIndexed, kFirstHostIndex).op(O::Call, 0); },
       "error: Value is not callable"},
      {"stale key",
       [](VmTest&, Code& c) {
         // HeapKey{4000, 3} names no live object; calling it fails as not callable rather than
         // reading the heap.
         c.load(Value::object(HeapKey{4000, 3})).op(O::Call, 0);
       },
       "error: Value is not callable"},
      {"call on empty stack", [](VmTest&, Code& c) { c.op(O::Call, 0); }, "error: Stack underflow"},
  };
  // Unlike InstructionTable, this loop checks only the outcomes, not the stacks after each case.
  for (const Case& c : cases) {
    Code code;
    c.build(*this, code);
    code.op(Opcode::Return);
    EXPECT_EQ(eval(std::move(code)), c.expected) << c.what;
  }
}

TEST_F(VmTest, FailedFormLeavesNothingForTheNext) {
  using O = Opcode;
  Code inner;
  // inner divides 1 by 0.
  inner.params(0).locals(0).load(i(1)).load(i(0)).op(O::Div).op(O::Return);
  std::uint32_t p = add(std::move(inner));
  Code top;
  // The 5 stays on the caller's stack beneath the failing call; expect_clean_stacks then shows
  // that the error removed it along with the frame.
  top.load(i(5)).ab(O::MakeClosure, static_cast<std::uint16_t>(p), 0).op(O::Call, 0).op(O::Return);
  EXPECT_EQ(eval(std::move(top)), "error: Division by zero");
  expect_clean_stacks();
  Code next;
  next.load(i(3)).op(O::Return);
  // A later run on the same machine works normally.
  EXPECT_EQ(eval(std::move(next)), "3");
}

TEST_F(VmTest, RuntimeErrorCarriesLocationAndTrace) {
  using O = Opcode;
  Code inner;
  inner.params(0).locals(0);
  // Naming the prototype gives its trace entry the name "inner".
  inner.p.name = name("inner");
  inner.load(i(1)).load(i(0));
  inner.p.spans.push_back(SpanEntry{0, SourceSpan{0, 1, 3, 0, 0}});
  inner.p.spans.push_back(SpanEntry{2, SourceSpan{4, 9, 7, 2, 0}});
  inner.p.spans.push_back(SpanEntry{3, SourceSpan{9, 12, 8, 0, 0}});
  inner.op(O::Div).op(O::Return);
  std::uint32_t p = add(std::move(inner));
  Code top; // no span entries at all
  top.ab(O::MakeClosure, static_cast<std::uint16_t>(p), 0).op(O::Call, 0).op(O::Return);
  auto r = run(std::move(top));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().location.has_value());
  EXPECT_EQ(r.error().location->line, 7u);
  // The trace runs innermost first: inner, then top's frame, which has neither a name nor a
  // location because top has no span entries.
  ASSERT_EQ(r.error().trace.size(), 2u);
  EXPECT_EQ(r.error().trace[0].function_name, "inner");
  EXPECT_EQ(r.error().trace[0].location->line, 7u);
  EXPECT_FALSE(r.error().trace[1].function_name.has_value());
  EXPECT_FALSE(r.error().trace[1].location.has_value());
}

TEST_F(VmTest, VariadicTopLevelPrototype) {
  using O = Opcode;
  Code c;
  // One fixed parameter plus a rest. Called with 1, 2, 3, local 0 gets 1 and local 1 the list (2
  // 3); called with nothing, the error counts only the fixed parameter.
  c.params(1, true).locals(2).op(O::GetLocal, 1).op(O::Return);
  std::uint32_t p = add(std::move(c));
  auto r = call_prototype(*vm, p, std::vector<Value>{i(1), i(2), i(3)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(show(*r), "(2 3)");
  auto too_few = call_prototype(*vm, p, {});
  ASSERT_FALSE(too_few.has_value());
  EXPECT_EQ(to_string(too_few.error()), "Wrong number of arguments: expected 1, got 0");
}

// ---------------------------------------------------------------------------------------------
// Clause selection and parameter patterns

class ClauseTest : public VmTest {
protected:
  // A body that returns its local `slot`, with k locals.
  std::uint32_t body_returning_local(std::uint8_t slot, std::uint16_t k) {
    // The body returns a local that the clause's patterns bound.
    Code b;
    b.locals(k).op(Opcode::GetLocal, slot).op(Opcode::Return);
    return add(std::move(b));
  }
  // A body that returns a constant; `extra` constants are placed first (for patterns).
  std::uint32_t body_returning(Value v, std::uint16_t k, std::vector<Value> extra = {}) {
    // Constants in `extra` take indices 0, 1 and so on before the returned value's index, because
    // patterns name their constants by index into the body prototype's table: Pattern::literal(0)
    // in LiteralPatternsUseLanguageEquality compares against the body's constant 0.
    Code b;
    b.locals(k);
    for (const Value& e : extra)
      b.k(e);
    b.load(v).op(Opcode::Return);
    return add(std::move(b));
  }
  // arity counts the fixed parameters, and the patterns apply to them in order. A variadic clause
  // can also carry a pattern for its rest list, as RestParameters shows.
  static FunctionClause clause(std::uint32_t body, std::uint8_t arity,
                               std::vector<Pattern> pats = {}, bool variadic = false) {
    FunctionClause c;
    c.body_prototype = body;
    c.arity = arity;
    c.patterns = std::move(pats);
    c.is_variadic = variadic ? 1 : 0;
    return c;
  }
  // Calls a function built from the clauses with the arguments, from compiled code.
  std::string call(std::vector<FunctionClause> clauses, std::vector<Value> args,
                   Opcode via = Opcode::Call) {
    // The template closure gets no captures, so only the arguments lie below the callee on the
    // stack.
    Value t = templ(std::move(clauses));
    Code c;
    for (const Value& a : args)
      c.load(a);
    c.ab(Opcode::MakeTemplateClosure, c.k(t), 0).op(via, static_cast<std::uint8_t>(args.size()));
    c.op(Opcode::Return);
    return eval(std::move(c));
  }
  // Builds a vector object directly on the heap, without running MakeVector.
  Value vec(std::vector<Value> items) {
    SeqObject s;
    s.items = ValueVector::from_range(items.begin(), items.end());
    s.is_vector = true;
    return Value::object(heap_insert(vm->heap, HeapObject(std::move(s))));
  }
  Value map(std::vector<std::pair<Value, Value>> entries) {
    // Builds a map object directly, with a ValueMap seeded from next_random_keys and the entries
    // inserted in place.
    ValueMap m(next_random_keys());
    for (auto& [k, v] : entries)
      m.insert_mut(k, v);
    return Value::object(heap_insert(vm->heap, HeapObject(MapObject{std::move(m)})));
  }
};

TEST_F(ClauseTest, ArityMismatchTexts) {
  std::uint32_t b = body_returning(i(1), 2);
  // Three arguments against clauses of arity 1 and 2: the message lists every arity tried, and a
  // variadic clause shows as "1+".
  EXPECT_EQ(call({clause(b, 1), clause(b, 2)}, {i(1), i(2), i(3)}),
            "error: Value error: Wrong number of arguments (3), function expects [1, 2]");
  EXPECT_EQ(call({clause(b, 1), clause(b, 1, {}, true)}, {}),
            "error: Value error: Wrong number of arguments (0), function expects [1, 1+]");
}

TEST_F(ClauseTest, NativeCallersGetArityErrors) {
  Code body;
  body.params(2).locals(2).op(Opcode::GetLocal, 0).op(Opcode::Return);
  std::uint32_t p = add(std::move(body));
  Code top;
  top.ab(Opcode::MakeClosure, static_cast<std::uint16_t>(p), 0).op(Opcode::Return);
  auto fn = run(std::move(top));
  ASSERT_TRUE(fn.has_value());
  // The closure is held only by a C++ variable, so a root scope keeps it from being collected
  // across the native calls below.
  RootScope keep(vm->heap);
  keep.add(*fn);
  // The native path reports the single-arity form, "expected 2, got 1", while a compiled call of
  // the same function uses the clause-list form.
  NativeResult r = call_value_from_native(*vm, *fn, std::vector<Value>{i(1)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "Wrong number of arguments: expected 2, got 1");
  NativeResult ok = call_value_from_native(*vm, *fn, std::vector<Value>{i(4), i(5)});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->as.integer, 4);
  // A compiled call of the same function with one argument.
  Code bad;
  bad.load(i(1)).load(*fn).op(Opcode::Call, 1).op(Opcode::Return);
  EXPECT_EQ(eval(std::move(bad)),
            "error: Value error: Wrong number of arguments (1), function expects [2]");
}

TEST_F(ClauseTest, LiteralPatternsUseLanguageEquality) {
  // Constant 0 of the zero body is the integer 0 that Pattern::literal(0) compares against.
  std::uint32_t zero = body_returning(kw("zero"), 1, {i(0)});
  std::uint32_t other = body_returning(kw("other"), 1);
  std::vector<FunctionClause> fn{clause(zero, 1, {Pattern::literal(0)}),
                                 clause(other, 1, {Pattern::bind(0)})};
  EXPECT_EQ(call(fn, {i(0)}), ":zero");
  // 0.0 matches the literal 0 because the comparison uses the language's equality, under which 1
  // equals 1.0 (see "eq across kinds").
  EXPECT_EQ(call(fn, {f(0.0)}), ":zero");
  EXPECT_EQ(call(fn, {i(1)}), ":other");
}

TEST_F(ClauseTest, SequencePatterns) {
  // [[a b]] -> [a b]
  Code b;
  // Locals 1 and 2 are bound by the pattern; local 0 holds the whole argument.
  b.locals(3).op(Opcode::GetLocal, 1).op(Opcode::GetLocal, 2).ab(Opcode::MakeVector, 2);
  b.op(Opcode::Return);
  std::uint32_t body = add(std::move(b));
  Pattern seq;
  seq.kind = Pattern::Kind::Seq;
  seq.elements.push_back(Pattern::bind(1));
  seq.elements.push_back(Pattern::bind(2));
  std::vector<FunctionClause> fn{clause(body, 1, {seq})};
  // A string destructures by character, so "xy" binds "x" and "y".
  EXPECT_EQ(call(fn, {str("xy")}), "[\"x\" \"y\"]");
  EXPECT_EQ(call(fn, {vec({i(1), i(2)})}), "[1 2]");
  // nil fails to match without error, a non-sequential value such as 5 is a type error, and a
  // length other than two fails to match.
  EXPECT_EQ(call(fn, {Value::nil()}), "error: No matching clause");
  EXPECT_EQ(call(fn, {i(5)}), "error: Type error: expected sequential");
  EXPECT_EQ(call(fn, {vec({i(1), i(2), i(3)})}), "error: No matching clause");
  EXPECT_EQ(call(fn, {str("xyz")}), "error: No matching clause");
}

TEST_F(ClauseTest, SequenceRestAndAs) {
  // [[a & r :as all]] -> [a r all]
  Code b;
  b.locals(4);
  b.op(Opcode::GetLocal, 1)
      .op(Opcode::GetLocal, 2)
      .op(Opcode::GetLocal, 3)
      .ab(Opcode::MakeVector, 3);
  b.op(Opcode::Return);
  std::uint32_t body = add(std::move(b));
  Pattern seq;
  seq.kind = Pattern::Kind::Seq;
  seq.elements.push_back(Pattern::bind(1));
  // The rest pattern binds the remaining elements as a list, and `:as` binds the whole argument to
  // slot 3.
  seq.rest = std::make_unique<Pattern>(Pattern::bind(2));
  seq.has_as = 1;
  seq.as_slot = 3;
  std::vector<FunctionClause> fn{clause(body, 1, {seq})};
  // é is two bytes but one element, so the destructuring splits by character.
  EXPECT_EQ(call(fn, {str("héllo")}), "[\"h\" (\"é\" \"l\" \"l\" \"o\") \"héllo\"]");
  // A one-element vector leaves an empty rest, printed ().
  EXPECT_EQ(call(fn, {vec({i(1)})}), "[1 () [1]]");
  // An empty vector has no first element, so no clause matches.
  EXPECT_EQ(call(fn, {vec({})}), "error: No matching clause");
}

TEST_F(ClauseTest, MapPatternsWithDefaults) {
  // [{:keys [a] :or {a 9}}] -> a; constants: 0 :a, 1 9
  std::uint32_t body = [&] {
    Code b;
    b.locals(2);
    // :a and 9 take constant indices 0 and 1 in the body, the indices that the pattern entry and
    // the default name.
    b.k(kw("a"));
    b.k(i(9));
    b.op(Opcode::GetLocal, 1).op(Opcode::Return);
    return add(std::move(b));
  }();
  Pattern m;
  m.kind = Pattern::Kind::Map;
  m.entries.push_back(MapPatternEntry{0, Pattern::bind(1)});
  // MapPatternDefault{0, 1}: when key constant 0 is absent, the binding gets constant 1.
  m.defaults.push_back(MapPatternDefault{0, 1});
  std::vector<FunctionClause> fn{clause(body, 1, {m})};
  EXPECT_EQ(call(fn, {map({{kw("a"), i(1)}})}), "1");
  EXPECT_EQ(call(fn, {map({})}), "9");
  // A key mapped to nil also takes the default, unlike the keyword call in NonFunctionCallees,
  // which returns nil for it.
  EXPECT_EQ(call(fn, {map({{kw("a"), Value::nil()}})}), "9");
  // nil does not match without error, while a non-map such as 5 is a type error.
  EXPECT_EQ(call(fn, {Value::nil()}), "error: No matching clause");
  EXPECT_EQ(call(fn, {i(5)}), "error: Type error: expected map");
}

TEST_F(ClauseTest, MapPatternFindsStringKeysByContent) {
  // {:strs [name]}: the key constant is a string object distinct from the map's key.
  std::uint32_t body = [&] {
    Code b;
    b.locals(2);
    // The pattern's key constant is a separate string object from the map's key, so the lookup
    // must compare contents to find 42.
    b.k(str("name"));
    b.op(Opcode::GetLocal, 1).op(Opcode::Return);
    return add(std::move(b));
  }();
  Pattern m;
  m.kind = Pattern::Kind::Map;
  m.entries.push_back(MapPatternEntry{0, Pattern::bind(1)});
  std::vector<FunctionClause> fn{clause(body, 1, {m})};
  Code c; // a map literal, so that its key is made canonical
  c.load(str("name")).load(i(42)).ab(Opcode::MakeMap, 1);
  c.ab(Opcode::MakeTemplateClosure, c.k(templ(fn)), 0).op(Opcode::Call, 1).op(Opcode::Return);
  EXPECT_EQ(eval(std::move(c)), "42");
}

TEST_F(ClauseTest, VariantPatternsRejectOtherValuesWithoutError) {
  std::vector<VariantInfo> variants;
  // Option has one variant, Some, with a single field, and is registered as type 0.
  variants.push_back(*make_variant_info(name("Some"), {name("value")}));
  ASSERT_EQ(vm->types.register_data_type(name("Option"), std::move(variants)), 0u);
  std::uint32_t some = body_returning_local(1, 2);
  std::uint32_t other = body_returning(kw("other"), 1);
  Pattern v;
  v.kind = Pattern::Kind::Variant;
  v.type_id = 0;
  v.variant_index = 0;
  // The variant pattern binds Some's one field to local 1, which the body returns.
  v.elements.push_back(Pattern::bind(1));
  std::vector<FunctionClause> fn{clause(some, 1, {v}), clause(other, 1, {Pattern::wildcard()})};
  Code c;
  c.load(i(5)).op(Opcode::MakeVariant, 0, 0, 0);
  c.ab(Opcode::MakeTemplateClosure, c.k(templ(fn)), 0).op(Opcode::Call, 1).op(Opcode::Return);
  EXPECT_EQ(eval(std::move(c)), "5");
  // A map and an integer fall through to the wildcard clause without a type error, unlike the
  // sequence and map patterns.
  EXPECT_EQ(call(fn, {map({})}), ":other");
  EXPECT_EQ(call(fn, {i(3)}), ":other");
}

TEST_F(ClauseTest, Guards) {
  using O = Opcode;
  // ([x :when (> x 0)] :pos) ([x] :other)
  Code g;
  // The guard reads the argument from its own local 0, as the body does, and returns a bool.
  g.locals(1).op(O::GetLocal, 0).load(i(0)).op(O::Gt).op(O::Return);
  std::uint32_t guard = add(std::move(g));
  FunctionClause pos = clause(body_returning(kw("pos"), 1), 1);
  pos.has_guard = 1;
  pos.guard_prototype = guard;
  std::vector<FunctionClause> fn{pos, clause(body_returning(kw("other"), 1), 1)};
  EXPECT_EQ(call(fn, {i(1)}), ":pos");
  EXPECT_EQ(call(fn, {i(-1)}), ":other");
  // The same selection must hold when the function is reached through a tail call.
  EXPECT_EQ(call(fn, {i(1)}, O::TailCall), ":pos");

  // A guard that fails ends the call even though a later clause would accept.
  Code bad;
  // This guard divides 1 by 0; its error ends the call, and expect_clean_stacks shows that the
  // guard's frame was removed too.
  bad.locals(1).load(i(1)).load(i(0)).op(O::Div).op(O::Return);
  FunctionClause failing = pos;
  failing.guard_prototype = add(std::move(bad));
  EXPECT_EQ(call({failing, fn[1]}, {i(1)}), "error: Division by zero");
  expect_clean_stacks();
}

TEST_F(ClauseTest, GuardGetsAllTheLocalsItDeclares) {
  using O = Opcode;
  // The body has one local; the guard binds a `let` in its own third slot.
  Code g;
  // The guard declares 3 locals though the clause body has 1. It stores 5 in slot 2 and tests 5 <
  // x: for x = 1 that fails, giving :small, and for x = 10 it holds, giving :big.
  g.locals(3).load(i(5)).op(O::SetLocal, 2).op(O::GetLocal, 2).op(O::GetLocal, 0).op(O::Lt);
  g.op(O::Return);
  FunctionClause big = clause(body_returning(kw("big"), 1), 1);
  big.has_guard = 1;
  big.guard_prototype = add(std::move(g));
  std::vector<FunctionClause> fn{big, clause(body_returning(kw("small"), 1), 1)};
  EXPECT_EQ(call(fn, {i(1)}), ":small");
  EXPECT_EQ(call(fn, {i(10)}), ":big");
}

TEST_F(ClauseTest, RestParameters) {
  using O = Opcode;
  // (fn [& xs] xs) and (fn [a & r] r) as plain variadic prototypes.
  Code all;
  // Arity 0 and variadic: local 0 receives all the arguments as a list, the empty list when there
  // are none.
  all.params(0, true).locals(1).op(O::GetLocal, 0).op(O::Return);
  std::uint32_t p_all = add(std::move(all));
  Code tail;
  // Called with 1, 2, 3, local 1 holds (2 3).
  tail.params(1, true).locals(2).op(O::GetLocal, 1).op(O::Return);
  std::uint32_t p_tail = add(std::move(tail));

  Code c1;
  c1.ab(O::MakeClosure, static_cast<std::uint16_t>(p_all), 0).op(O::Call, 0).op(O::Return);
  EXPECT_EQ(eval(std::move(c1)), "()");
  Code c2;
  c2.load(i(1)).load(i(2)).load(i(3)).ab(O::MakeClosure, static_cast<std::uint16_t>(p_tail), 0);
  c2.op(O::Call, 3).op(O::Return);
  EXPECT_EQ(eval(std::move(c2)), "(2 3)");

  // The same function called in tail position: (defn g [] (f 1 2 3)).
  Code g;
  // g calls the global f in tail position with three arguments; the tail call must build the rest
  // list exactly as a plain call does.
  g.locals(0).load(i(1)).load(i(2)).load(i(3)).ab(O::GetGlobal, g.k(sym("f"))).op(O::TailCall, 3);
  g.op(O::Return);
  std::uint32_t p_g = add(std::move(g));
  Code c3;
  // f must be defined before g runs, since g reads it by name.
  c3.ab(O::MakeClosure, static_cast<std::uint16_t>(p_tail), 0).ab(O::DefineGlobal, c3.k(sym("f")));
  c3.ab(O::MakeClosure, static_cast<std::uint16_t>(p_g), 0).op(O::Call, 0).op(O::Return);
  EXPECT_EQ(eval(std::move(c3)), "(2 3)");

  // A rest pattern: ([& [a b]] [b a]).
  Code swap;
  swap.locals(3).op(O::GetLocal, 2).op(O::GetLocal, 1).ab(O::MakeVector, 2).op(O::Return);
  Pattern pair;
  pair.kind = Pattern::Kind::Seq;
  pair.elements.push_back(Pattern::bind(1));
  pair.elements.push_back(Pattern::bind(2));
  // A variadic clause with no fixed parameters whose one pattern destructures the rest list (1 2)
  // as [a b]; the body swaps them.
  EXPECT_EQ(call({clause(add(std::move(swap)), 0, {pair}, true)}, {i(1), i(2)}), "[2 1]");
}

TEST_F(ClauseTest, PatternErrorsStopLaterClauses) {
  // An empty Seq pattern matches only an empty sequential. Given 5 it raises a type error, and the
  // second clause, which would accept anything, is never tried.
  Pattern seq;
  seq.kind = Pattern::Kind::Seq;
  std::vector<FunctionClause> fn{clause(body_returning(i(1), 1), 1, {seq}),
                                 clause(body_returning(i(2), 1), 1)};
  EXPECT_EQ(call(fn, {i(5)}), "error: Type error: expected sequential");
  EXPECT_EQ(call(fn, {vec({})}), "1");
}

// ---------------------------------------------------------------------------------------------
// Native and host functions

TEST_F(VmTest, HostFunctionIndicesAndRebinding) {
  // host returns each registration's native index.
  std::uint16_t a =
      host("h", [](Vm&, std::span<const Value>) -> NativeResult { return Value::from_int(1); });
  std::uint16_t b =
      host("k", [](Vm&, std::span<const Value>) -> NativeResult { return Value::from_int(2); });
  std::uint16_t c =
      host("h", [](Vm&, std::span<const Value>) -> NativeResult { return Value::from_int(3); });
  // Indices are handed out in order from kFirstHostIndex, and registering h a second time takes a
  // new index rather than reusing the first.
  EXPECT_EQ(a, kFirstHostIndex);
  EXPECT_EQ(b, kFirstHostIndex + 1);
  EXPECT_EQ(c, kFirstHostIndex + 2);
  // The global h now refers to the newest index, while the first index still reaches the first
  // function.
  EXPECT_EQ(vm->globals[vm->global_index.at(name("h"))].as.native, kFirstHostIndex + 2);
  EXPECT_EQ(call_native(*vm, kFirstHostIndex, {})->as.integer, 1);
  EXPECT_EQ(call_value_from_native(*vm, Value::native_fn(kFirstHostIndex + 2), {})->as.integer, 3);
}

TEST_F(VmTest, HostFunctionsBeyondTheIndexSpaceAreRefused) {
  auto callable = std::make_shared<FnCallable>(
      [](Vm&, std::span<const Value>) -> NativeResult { return Value::nil(); });
  std::uint32_t last = 0;
  // Registers one callable under one name until the index space ends; 65535 is the last index
  // handed out.
  for (std::uint32_t n = kFirstHostIndex; n < kNativeIndexLimit; ++n) {
    auto r = register_host_function(*vm, "same-name", callable);
    ASSERT_TRUE(r.has_value());
    last = *r;
  }
  EXPECT_EQ(last, 65535u);
  // Past the limit, registration fails with a value error and binds no global.
  auto refused = register_host_function(*vm, "one-more", callable);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, VmErrorKind::ValueError);
  EXPECT_FALSE(vm->global_index.contains(name("one-more")));
}

TEST_F(VmTest, NativeCallsFromCompiledCode) {
  using O = Opcode;
  std::vector<Value> seen;
  std::uint32_t depth_seen = 99;
  host("sum", [&](Vm& m, std::span<const Value> args) -> NativeResult {
    seen.assign(args.begin(), args.end());
    // The native records the nesting depth it runs at; a call from compiled code runs at depth 1.
    depth_seen = m.heap.native_depth;
    std::int64_t total = 0;
    for (const Value& v : args)
      total += v.as.integer;
    return Value::from_int(total);
  });
  host("fail", [](Vm&, std::span<const Value>) -> NativeResult {
    return std::unexpected(VmError::type_error("fail requires nothing"));
  });
  Code c;
  // Arguments arrive in push order, so sum receives 1, 2, 3 and returns 6.
  c.load(i(1)).load(i(2)).load(i(3)).ab(O::GetGlobal, c.k(sym("sum"))).op(O::Call, 3).op(O::Return);
  EXPECT_EQ(eval(std::move(c)), "6");
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(depth_seen, 1u);

  Code by_index; // CallBuiltin reaches host indices too
  // CallBuiltin with the first host index and 2 arguments reaches sum: 4 + 5 = 9.
  by_index.load(i(4)).load(i(5)).ab(O::CallBuiltin, kFirstHostIndex, 2).op(O::Return);
  EXPECT_EQ(eval(std::move(by_index)), "9");

  Code failing;
  failing.ab(O::GetGlobal, failing.k(sym("fail"))).op(O::Call, 0).op(O::Return);
  // The native's error becomes the run's error unchanged.
  EXPECT_EQ(eval(std::move(failing)), "error: Type error: fail requires nothing");
  expect_clean_stacks();
}

TEST_F(VmTest, NativeTailCallReturnsFromTheCallersFrame) {
  using O = Opcode;
  host("seven", [](Vm&, std::span<const Value>) -> NativeResult { return Value::from_int(7); });
  Code g;
  // The tail call to the native returns its result from g's frame, so the caller adds 1 + 7 = 8.
  g.locals(0).ab(O::GetGlobal, g.k(sym("seven"))).op(O::TailCall, 0).raw(45); // never reached
  std::uint32_t p = add(std::move(g));
  Code c;
  c.load(i(1)).ab(O::MakeClosure, static_cast<std::uint16_t>(p), 0).op(O::Call, 0).op(O::Add);
  c.op(O::Return);
  EXPECT_EQ(eval(std::move(c)), "8");

  Code top; // a native tail call in the entry frame ends the run
  // In the entry frame the same tail call ends the run with 7.
  top.ab(O::GetGlobal, top.k(sym("seven"))).op(O::TailCall, 0).raw(45);
  EXPECT_EQ(eval(std::move(top)), "7");
  expect_clean_stacks();
}

// What a native allocates is allocated with collection held off; the machine collects once the
// native has returned, when the threshold is reached, with the result on the stack as a root.
TEST_F(VmTest, TheReturnOfANativeCollectsAndItsResultSurvives) {
  using O = Opcode;
  // Holds the key of an object the native allocates and drops, to check afterwards that it was
  // collected.
  std::optional<HeapKey> garbage;
  const std::uint16_t index =
      host("fresh-pair", [&](Vm& m, std::span<const Value>) -> NativeResult {
        // Three allocations: an unreachable atom, [7 8], and the outer vector holding it. Setting
        // the threshold to zero makes the machine collect once the native has returned.
        garbage = heap_alloc(m.heap, HeapObject(Atom{Value::nil()}));
        const Value inner = Value::object(heap_alloc(
            m.heap, HeapObject(SeqObject{ValueVector{}.push_back(i(7)).push_back(i(8)), true})));
        HeapKey outer =
            heap_alloc(m.heap, HeapObject(SeqObject{ValueVector{}.push_back(inner), true}));
        m.heap.gc_threshold = 0;
        return Value::object(outer);
      });
  Code tail_body;
  // This variant covers the path where the native's result returns through a closure's frame after
  // a tail call.
  tail_body.locals(0).ab(O::GetGlobal, tail_body.k(sym("fresh-pair"))).op(O::TailCall, 0).raw(43);
  const std::uint32_t tail_proto = add(std::move(tail_body));
  struct Case {
    const char* how;
    std::function<Code()> code;
  };
  // Each case calls fresh-pair in a different way, and each call allocates a new garbage atom.
  const Case cases[] = {
      {"a call",
       [&] {
         Code c;
         c.ab(O::GetGlobal, c.k(sym("fresh-pair"))).op(O::Call, 0).op(O::Return);
         return c;
       }},
      {"a builtin call by index",
       [&] {
         Code c;
         c.ab(O::CallBuiltin, index, 0).op(O::Return);
         return c;
       }},
      {"a tail call from a closure's frame",
       [&] {
         Code c;
         c.ab(O::MakeClosure, static_cast<std::uint16_t>(tail_proto), 0).op(O::Call, 0);
         c.op(O::Return);
         return c;
       }},
  };
  // Each run must collect, free the atom and still print [[7 8]], which shows the result was
  // rooted on the stack while the collection ran.
  for (const Case& c : cases) {
    const std::uint64_t before = vm->heap.collections;
    EXPECT_EQ(eval(c.code()), "[[7 8]]") << c.how;
    EXPECT_GT(vm->heap.collections, before) << c.how;
    ASSERT_TRUE(garbage) << c.how;
    EXPECT_FALSE(heap_is_live(vm->heap, *garbage)) << c.how;
    expect_clean_stacks();
  }
}

TEST_F(VmTest, CallValueFromNativeByCalleeKind) {
  using O = Opcode;
  Code setup; // [{:a 1} #{2} [1]]
  setup.load(kw("a")).load(i(1)).ab(O::MakeMap, 1);
  setup.load(i(2)).ab(O::MakeSet, 1);
  setup.load(i(1)).ab(O::MakeVector, 1);
  setup.ab(O::MakeVector, 3).op(O::Return);
  auto r = run(std::move(setup));
  ASSERT_TRUE(r.has_value());
  RootScope keep(vm->heap);
  keep.add(*r);
  // The items are copied out so that the three values stay usable here; the root scope on the
  // outer vector keeps them alive.
  const ValueVector items = heap_get_as<SeqObject>(vm->heap, *r)->items;
  Value m = items[0], s = items[1], v = items[2];

  // Keyword :a on the map gives 1; :b with the default 5 gives 5.
  EXPECT_EQ(call_value_from_native(*vm, kw("a"), std::vector<Value>{m})->as.integer, 1);
  EXPECT_EQ(call_value_from_native(*vm, kw("b"), std::vector<Value>{m, i(5)})->as.integer, 5);
  auto three = call_value_from_native(*vm, kw("a"), std::vector<Value>{m, m, m});
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(to_string(three.error()), "Wrong number of arguments: expected 1, got 3");
  // A set as callee returns the member, or nil for a value it lacks.
  EXPECT_EQ(call_value_from_native(*vm, s, std::vector<Value>{i(2)})->as.integer, 2);
  EXPECT_TRUE(call_value_from_native(*vm, s, std::vector<Value>{i(3)})->is_nil());
  // A map looks its key up, as keywords and sets do; a vector is not callable from here.
  EXPECT_EQ(call_value_from_native(*vm, m, std::vector<Value>{kw("a")})->as.integer, 1);
  EXPECT_EQ(call_value_from_native(*vm, m, std::vector<Value>{kw("b"), i(5)})->as.integer, 5);
  // Indexing a vector, which compiled code allows (see "vector index"), is refused from a native
  // as not callable.
  EXPECT_EQ(call_value_from_native(*vm, v, std::vector<Value>{i(0)}).error().kind,
            VmErrorKind::NotCallable);
  EXPECT_EQ(call_value_from_native(*vm, i(3), {}).error().kind, VmErrorKind::NotCallable);
  expect_clean_stacks();
}

TEST_F(VmTest, FailedCallbackCutsTheStacksBack) {
  using O = Opcode;
  Code bad;
  // bad divides its argument by zero.
  bad.params(1).locals(1).op(O::GetLocal, 0).load(i(0)).op(O::Div).op(O::Return);
  std::uint32_t p = add(std::move(bad));
  std::size_t before_stack = 0, after_stack = 1, before_frames = 0, after_frames = 1;
  std::uint32_t depth_during = 0;
  // apply1 records the stack and frame counts before and after calling its first argument on the
  // rest; they must match even though the callback fails.
  host("apply1", [&](Vm& m, std::span<const Value> args) -> NativeResult {
    before_stack = m.stack.size();
    before_frames = m.frames.size();
    NativeResult r = call_value_from_native(m, args[0], args.subspan(1));
    after_stack = m.stack.size();
    after_frames = m.frames.size();
    depth_during = m.heap.native_depth;
    return r;
  });
  Code c;
  // The stack holds 9, the closure and 5, then apply1. apply1 calls the closure on 5, which fails,
  // and the error ends the run before Add uses the 9.
  c.load(i(9)).ab(O::MakeClosure, static_cast<std::uint16_t>(p), 0).load(i(5));
  c.ab(O::GetGlobal, c.k(sym("apply1"))).op(O::Call, 2).op(O::Add).op(O::Return);
  EXPECT_EQ(eval(std::move(c)), "error: Division by zero");
  EXPECT_EQ(after_stack, before_stack);
  EXPECT_EQ(after_frames, before_frames);
  // After the failed callback the depth is back to the native's own 1.
  EXPECT_EQ(depth_during, 1u);
  expect_clean_stacks();
}

TEST_F(VmTest, NestedNativeCallbacksAreBounded) {
  using O = Opcode;
  // again() calls the host function, which calls again() back: unbounded native recursion.
  host("reenter", [&](Vm& m, std::span<const Value>) -> NativeResult {
    // again is looked up by name on every call; each round trip adds a native call and a compiled
    // frame.
    Value again = m.globals[m.global_index.at(m.interner.get_or_intern("again"))];
    return call_value_from_native(m, again, {});
  });
  Code again;
  again.locals(0).ab(O::GetGlobal, again.k(sym("reenter"))).op(O::Call, 0).op(O::Return);
  std::uint32_t p = add(std::move(again));
  Code c;
  c.ab(O::MakeClosure, static_cast<std::uint16_t>(p), 0).ab(O::DefineGlobal, c.k(sym("again")));
  c.ab(O::GetGlobal, c.k(sym("again"))).op(O::Call, 0).op(O::Return);
  // Unbounded alternation between compiled code and the native ends as a stack overflow error,
  // with the stacks left clean.
  EXPECT_EQ(eval(std::move(c)), "error: Stack overflow");
  expect_clean_stacks();
}

TEST_F(VmTest, NativesApplyingNativesAreBounded) {
  // A host function that applies itself through call_value_from_native, without end.
  std::uint16_t self = 0;
  // self is assigned before any call runs, and the lambda captures it by reference, so the native
  // calls its own index.
  self = host("self-apply", [&](Vm& m, std::span<const Value>) -> NativeResult {
    return call_value_from_native(m, Value::native_fn(self), {});
  });
  Code c;
  c.ab(Opcode::GetGlobal, c.k(sym("self-apply"))).op(Opcode::Call, 0).op(Opcode::Return);
  // Native-to-native recursion with no compiled frames in between is bounded the same way.
  EXPECT_EQ(eval(std::move(c)), "error: Stack overflow");
  expect_clean_stacks();
}

TEST_F(VmTest, CollectionDuringMakeMapKeepsStackValues) {
  using O = Opcode;
  Code body;
  body.locals(0).load(i(11)).op(O::Return);
  std::uint32_t p = add(std::move(body));
  // Hands out a closure that nothing but the value stack refers to, and sets the threshold one
  // object above the live count: the test after the call does not collect, the closure made
  // next reaches the threshold, and MakeMap collects.
  host("fresh-fn", [&](Vm& m, std::span<const Value>) -> NativeResult {
    // A closure over p with no captures, held only by the value stack once it is returned.
    HeapKey k = heap_insert(m.heap, HeapObject(Closure{FunctionRef::plain(p, 0, 0), {}}));
    m.heap.gc_threshold = m.heap.live_count + 1;
    return Value::object(k);
  });
  const std::uint64_t collections = vm->heap.collections;
  Code d;
  // The stack holds "key" and then the closure fresh-fn returns, which becomes the value of the
  // map's one pair.
  d.load(str("key")).ab(O::GetGlobal, d.k(sym("fresh-fn"))).op(O::Call, 0);
  // Pop drops the new closure at once, so when MakeMap collects only the stack's "key" and the
  // fresh-fn closure hold the map's contents alive.
  d.ab(O::MakeClosure, static_cast<std::uint16_t>(p), 0).op(O::Pop);
  d.ab(O::MakeMap, 1).op(O::Return);
  auto r = run(std::move(d));
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(vm->heap.collections, collections);
  if (!gc_stress_mode()) {
    // Outside stress mode exactly one collection happens, the one in MakeMap.
    EXPECT_EQ(vm->heap.collections, collections + 1) << "the one in MakeMap";
  }
  const MapObject* m = heap_get_as<MapObject>(vm->heap, *r);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->map.size(), 1u);
  const Value stored = m->map.begin()->second;
  RootScope keep(vm->heap);
  keep.add(*r);
  // The stored closure survived the collection and still runs, returning 11.
  EXPECT_NE(heap_get_as<Closure>(vm->heap, stored), nullptr);
  EXPECT_EQ(call_value_from_native(*vm, stored, {})->as.integer, 11);
}

// ---------------------------------------------------------------------------------------------
// Callbacks: collection inside them, and the record of each run

// A closure of one parameter x that allocates: (do [x x x] [x x]), the first vector garbage.
std::uint32_t add_allocating_closure(VmTest& t) {
  using O = Opcode;
  // x is local 0; the body builds two vectors of it and returns the second.
  Code body;
  body.params(1).locals(1);
  body.op(O::GetLocal, 0).op(O::GetLocal, 0).op(O::GetLocal, 0).ab(O::MakeVector, 3).op(O::Pop);
  body.op(O::GetLocal, 0).op(O::GetLocal, 0).ab(O::MakeVector, 2).op(O::Return);
  return t.add(std::move(body));
}

// Whether `v` is the vector [x x].
bool is_pair_of(const Heap& heap, const Value& v, std::int64_t x) {
  // heap_get_as gives null for a value that is not a sequence object, which fails the check rather
  // than being read.
  const SeqObject* seq = heap_get_as<SeqObject>(heap, v);
  return seq != nullptr && seq->is_vector && seq->items.size() == 2 && seq->items[0].is_int() &&
         seq->items[0].as.integer == x && seq->items[1].is_int() && seq->items[1].as.integer == x;
}

// Collecting at every allocation makes each callback cost a full collection: fewer of them
// there prove the same.
const std::int64_t kCallbacks = gc_stress_mode() ? 20000 : 1000000;

TEST_F(VmTest, CallbacksFromAHostFunctionCollect) {
  using O = Opcode;
  const std::uint32_t p = add_allocating_closure(*this);
  std::uint32_t most_live = 0;
  std::int64_t wrong = 0;
  // call-n calls f on 0 to n - 1, counts results that are not [x x], and tracks the largest live
  // count seen.
  host("call-n", [&](Vm& m, std::span<const Value> args) -> NativeResult {
    const Value f = args[0];
    for (std::int64_t x = 0; x < args[1].as.integer; ++x) {
      NativeResult r = call_value_from_native(m, f, std::vector<Value>{i(x)});
      // An error from a callback ends the loop and becomes call-n's result.
      if (!r) return r;
      if (!is_pair_of(m.heap, *r, x)) ++wrong;
      most_live = std::max(most_live, m.heap.live_count);
    }
    return i(args[1].as.integer);
  });
  const std::uint64_t collections = vm->heap.collections;
  Code c;
  c.ab(O::MakeClosure, static_cast<std::uint16_t>(p), 0).load(i(kCallbacks));
  c.ab(O::GetGlobal, c.k(sym("call-n"))).op(O::Call, 2).op(O::Return);
  EXPECT_EQ(eval(std::move(c)), std::to_string(kCallbacks));
  EXPECT_EQ(wrong, 0);
  // Held off for the whole call, the callbacks would leave two objects each.
  EXPECT_GT(vm->heap.collections, collections + (gc_stress_mode() ? kCallbacks : 100));
  // A live count that stays under 20000 across up to a million calls shows the callbacks' garbage
  // is reclaimed while the native is still running.
  EXPECT_LT(most_live, 20000u);
  expect_clean_stacks();
}

// The native keeps the collection it walks only through its argument, which the call roots, and
// its partial results in a root scope; the callbacks' garbage is collected meanwhile.
TEST_F(VmTest, ANativeWalkingACollectionWhileItsCallbacksAllocate) {
  using O = Opcode;
  const std::uint32_t p = add_allocating_closure(*this);
  const std::int64_t n = gc_stress_mode() ? 3000 : 100000;
  std::uint32_t most_live = 0;
  host("map-pairs", [&](Vm& m, std::span<const Value> args) -> NativeResult {
    const Value f = args[0];
    // The argument vector is rooted by the call, so the object stays live, though the copy below
    // is taken before any callback runs.
    const SeqObject* seq = heap_get_as<SeqObject>(m.heap, args[1]);
    if (seq == nullptr)
      return std::unexpected(VmError::type_error("map-pairs requires a sequence"));
    const ValueVector items = seq->items; // copied: the slot table may move under the callbacks
    // Each result is added to this scope as well as to results, since results is a plain C++
    // ValueVector.
    RootScope results_held(m.heap);
    ValueVector results;
    for (const Value& item : items) {
      NativeResult r = call_value_from_native(m, f, std::vector<Value>{item});
      if (!r) return r;
      results_held.add(*r);
      results.push_back_mut(*r);
      most_live = std::max(most_live, m.heap.live_count);
    }
    // The result vector is allocated only after every callback has returned.
    return Value::object(heap_alloc(m.heap, HeapObject(SeqObject{std::move(results), true})));
  });
  host("range-vec", [&](Vm& m, std::span<const Value> args) -> NativeResult {
    // Builds the vector [0 … n - 1].
    ValueVector items;
    for (std::int64_t x = 0; x < args[0].as.integer; ++x)
      items.push_back_mut(i(x));
    return Value::object(heap_alloc(m.heap, HeapObject(SeqObject{std::move(items), true})));
  });
  Code c;
  c.ab(O::MakeClosure, static_cast<std::uint16_t>(p), 0);
  // The closure is below range-vec's vector, so map-pairs receives them as f and the sequence.
  c.load(i(n)).ab(O::GetGlobal, c.k(sym("range-vec"))).op(O::Call, 1);
  c.ab(O::GetGlobal, c.k(sym("map-pairs"))).op(O::Call, 2).op(O::Return);
  auto r = run(std::move(c));
  ASSERT_TRUE(r.has_value()) << outcome(r);
  const SeqObject* out = heap_get_as<SeqObject>(vm->heap, *r);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->items.size(), static_cast<std::size_t>(n));
  // Every result must still be [x x] at its own position after all the collections.
  for (std::int64_t x = 0; x < n; ++x) {
    ASSERT_TRUE(is_pair_of(vm->heap, out->items[static_cast<std::size_t>(x)], x)) << x;
  }
  // Without collections the garbage alone would be n objects on top of the n results.
  EXPECT_LT(most_live, static_cast<std::uint32_t>(n + n / 2 + 2048));
  expect_clean_stacks();
}

TEST_F(VmTest, EachRunRecordsWhereItBegan) {
  using O = Opcode;
  std::vector<RunRecord> runs;
  std::vector<std::uint64_t> roots;
  host("probe", [&](Vm& m, std::span<const Value>) -> NativeResult {
    // Snapshot, taken inside the callback, of the run records and of each frame's run_root.
    runs = machine::run_state(m).runs;
    roots.clear();
    for (const CallFrame& f : m.frames)
      roots.push_back(f.run_root);
    return i(5);
  });
  host("call1", [&](Vm& m, std::span<const Value> args) -> NativeResult {
    // call1 applies its first argument to the rest of its arguments.
    return call_value_from_native(m, args[0], args.subspan(1));
  });
  Code body; // (fn [x] (+ x (probe)))
  body.params(1).locals(1).op(O::GetLocal, 0);
  body.ab(O::GetGlobal, body.k(sym("probe"))).op(O::Call, 0).op(O::Add).op(O::Return);
  const std::uint32_t p = add(std::move(body));
  Code c; // (+ 100 (call1 f 7)), with a handler entry installed around it
  // PushHandler pops nil as the handler value and installs an exn entry around the call.
  c.load(Value::nil()).ab(O::PushHandler, c.k(sym("exn")));
  // The stack holds 100, the closure and 7, then call1. call1 runs the closure on 7 as a callback,
  // probe adds 5, and the result is 100 + (7 + 5) = 112.
  c.load(i(100)).ab(O::MakeClosure, static_cast<std::uint16_t>(p), 0).load(i(7));
  c.ab(O::GetGlobal, c.k(sym("call1"))).op(O::Call, 2).op(O::Add).op(O::PopHandler);
  c.op(O::Return);
  EXPECT_EQ(eval(std::move(c)), "112");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].kind, RunKind::Outermost);
  // The outermost run began with no frames; the callback's run began with one, top's frame, and
  // with one handler entry installed.
  EXPECT_EQ(runs[0].frame_depth, 0u);
  EXPECT_EQ(runs[1].kind, RunKind::Callback);
  EXPECT_EQ(runs[1].frame_depth, 1u);
  EXPECT_EQ(runs[1].stack_height, 1u); // 100: the handler went into its entry, the operands off
  EXPECT_EQ(runs[1].handler_count, 1u);
  EXPECT_FALSE(runs[1].cut);
  EXPECT_NE(runs[0].root_frame, runs[1].root_frame);
  // Each frame's run_root equals the root_frame of the run that pushed it.
  EXPECT_EQ(roots, (std::vector<std::uint64_t>{runs[0].root_frame, runs[1].root_frame}));
  // Once everything has returned, no run remains in progress.
  EXPECT_FALSE(runs_in_progress(*vm));
  expect_clean_stacks();
}

// A handler clause that returns without resuming unwinds to its `with-handler`. When that lies
// outside a callback, the callback's run and the native that started it end, whatever the native
// answers, and the run that installed the handler continues with the clause's value.
TEST_F(VmTest, AnUnwindPastANativeEndsTheCallbacksRun) {
  using O = Opcode;
  std::optional<VmError> seen_by_native;
  bool called_again = false;
  // Turns the calling frame into a clause frame whose return unwinds to frame count 1, as a
  // handler clause of the outermost run's `with-handler` would.
  host("as-clause", [&](Vm& m, std::span<const Value> args) -> NativeResult {
    // frames.back() is the frame that called as-clause, the closure's body.
    CallFrame& clause = m.frames.back();
    clause.abort_to.continuation = HeapKey{1, 2}; // never a live key: not resumed
    // With arguments 1 and 7 the unwind keeps one stack value, the -1, and resumes at word 7,
    // top's Return, which returns the clause's 42 pushed above it.
    clause.abort_to.stack_height = static_cast<std::uint32_t>(args[0].as.integer);
    // A frame count of 1 lands the unwind in top's frame, outside the callback's run.
    clause.abort_to.frame_count = 1;
    clause.abort_to.resume_ip = static_cast<std::uint32_t>(args[1].as.integer);
    return Value::nil();
  });
  host("call1", [&](Vm& m, std::span<const Value> args) -> NativeResult {
    NativeResult r = call_value_from_native(m, args[0], {});
    // The callback's run ends with an error that call1 receives instead of a value.
    if (!r) seen_by_native = r.error();
    // Whatever the native does next stays out of the run the unwind landed in.
    called_again = call_value_from_native(m, Value::keyword(m.interner.get_or_intern("k")),
                                          std::vector<Value>{Value::nil()})
                       .has_value();
    // The 1000 is discarded, since the unwind has already decided top's result.
    return i(1000);
  });
  Code body; // (fn [] (as-clause 1 7) 42): the clause's value is 42
  body.locals(0).load(i(1)).load(i(7)).ab(O::GetGlobal, body.k(sym("as-clause")));
  // Pop drops as-clause's nil; the 42 the frame returns is the value the unwind carries to top.
  body.op(O::Call, 2).op(O::Pop).load(i(42)).op(O::Return);
  const std::uint32_t p = add(std::move(body));
  Code c;
  c.load(i(-1));                                            // 0: below the handler
  c.load(Value::nil()).ab(O::PushHandler, c.k(sym("exn"))); // 1, 2
  c.ab(O::MakeClosure, static_cast<std::uint16_t>(p), 0);   // 3
  c.ab(O::GetGlobal, c.k(sym("call1"))).op(O::Call, 1);     // 4, 5
  c.op(O::PopHandler).op(O::Return);                        // 6, 7 (not reached)
  c.op(O::Add).op(O::Return);                               // 8, 9 (unused)
  // The result is 42: neither call1's 1000 nor the Add at word 8 affects it.
  EXPECT_EQ(eval(std::move(c)), "42");
  ASSERT_TRUE(seen_by_native.has_value());
  EXPECT_TRUE(called_again);
  EXPECT_FALSE(runs_in_progress(*vm));
  // The flag for an unwind past a native is cleared once the run ends.
  EXPECT_FALSE(machine::run_state(*vm).unwind_past_native);
  expect_clean_stacks();
}

// ---------------------------------------------------------------------------------------------
// Effects: host handlers and the offer of errors

TEST_F(VmTest, HostHandlersAnswerPerforms) {
  using O = Opcode;
  std::string op_seen;
  std::vector<Value> args_seen;
  vm->host_handlers[kConsoleEffectId] =
      std::make_shared<FnHandler>([&](Vm& m, Spur op, std::vector<Value> args) {
        op_seen = std::string(m.interner.resolve(op));
        args_seen = args;
        return HandlerOutcome::abort(Value::from_int(42));
      });
  Code c;
  // e and o are one-byte constant indices; 2 is the argument count, and the handler receives 1 and
  // 2 in push order.
  std::uint8_t e = static_cast<std::uint8_t>(c.k(sym("console")));
  std::uint8_t o = static_cast<std::uint8_t>(c.k(sym("println")));
  c.load(i(1)).load(i(2)).op(O::PerformOp, e, o, 2).op(O::Return);
  EXPECT_EQ(eval(std::move(c)), "42");
  EXPECT_EQ(op_seen, "println");
  ASSERT_EQ(args_seen.size(), 2u);
  EXPECT_EQ(args_seen[1].as.integer, 2);

  Code unhandled;
  // Perform names the effect by constant index and passes no operation. With no handler, random is
  // reported as unhandled by name.
  unhandled.ab(O::Perform, unhandled.k(sym("random")), 0).op(O::Return);
  EXPECT_EQ(eval(std::move(unhandled)), "error: Unhandled effect: random");

  Effect anonymous;
  // An effect defined under a global without a name of its own is reported by its id, 99.
  anonymous.id = 99;
  define_global(*vm, name("Anon"),
                Value::object(heap_insert(vm->heap, HeapObject(std::move(anonymous)))));
  Code unnamed;
  unnamed.ab(O::Perform, unnamed.k(sym("Anon")), 0).op(O::Return);
  EXPECT_EQ(eval(std::move(unnamed)), "error: Unhandled effect: effect #99");

  Code not_effect;
  // each is bound but is not an effect, Nope is unbound, and a non-symbol constant is a type
  // error.
  not_effect.ab(O::Perform, not_effect.k(sym("each")), 0).op(O::Return);
  EXPECT_EQ(eval(std::move(not_effect)), "error: Type error: expected effect");
  Code unbound;
  unbound.ab(O::Perform, unbound.k(sym("Nope")), 0).op(O::Return);
  EXPECT_EQ(eval(std::move(unbound)), "error: Undefined variable: Nope");
  Code not_symbol;
  not_symbol.ab(O::Perform, not_symbol.k(i(1)), 0).op(O::Return);
  EXPECT_EQ(eval(std::move(not_symbol)), "error: Type error: expected symbol for effect");
}

TEST_F(VmTest, HandlerEntriesRecordTheirHeightsAndResumePoint) {
  using O = Opcode;
  std::vector<HandlerEntry> snapshot;
  host("probe", [&](Vm& m, std::span<const Value>) -> NativeResult {
    // Copy of the handler entries, taken during the call.
    snapshot = m.handlers;
    return Value::nil();
  });
  Code c;
  c.load(i(7));                                             // 0
  // PushHandler pops the nil, so the entry records a stack height of 1, just the 7, one frame, and
  // resume point 6, the word after PopHandler.
  c.load(Value::nil()).ab(O::PushHandler, c.k(sym("exn"))); // 1, 2
  c.ab(O::GetGlobal, c.k(sym("probe"))).op(O::Call, 0);     // 3, 4
  c.op(O::PopHandler);                                      // 5
  c.op(O::Pop).op(O::Return);                               // 6, 7
  EXPECT_EQ(eval(std::move(c)), "7");
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].effect_id, kExnEffectId);
  EXPECT_EQ(snapshot[0].stack_height, 1u);
  EXPECT_EQ(snapshot[0].frame_count, 1u);
  EXPECT_EQ(snapshot[0].installed_height, 1u);
  EXPECT_EQ(snapshot[0].resume_ip, 6u);
  EXPECT_FALSE(snapshot[0].closure.has_value());
  EXPECT_FALSE(snapshot[0].dispatch_map.has_value());
  // A nil handler value leaves both closure and dispatch map empty, and active is 0.
  EXPECT_EQ(snapshot[0].active, 0);
  expect_clean_stacks();

  Code bad;
  // An integer is refused as a handler value.
  bad.load(i(1)).ab(O::PushHandler, bad.k(sym("exn"))).op(O::Return);
  EXPECT_EQ(eval(std::move(bad)), "error: Type error: expected closure, map, or nil for handler");
  Code pop_empty;
  // PopHandler with no entry does nothing, and the run returns 1.
  pop_empty.op(O::PopHandler).load(i(1)).op(O::Return);
  EXPECT_EQ(eval(std::move(pop_empty)), "1");
}

TEST_F(VmTest, DispatchMapWithoutTheOperation) {
  using O = Opcode;
  vm->host_handlers[kConsoleEffectId] = std::make_shared<FnHandler>(
      [](Vm&, Spur, std::vector<Value>) { return HandlerOutcome::resume(Value::nil()); });
  Code c; // the program's entry exists, so the host handler is not consulted
  // An empty map is installed as the console handler. The program's entry is found first, and
  // since it lacks print, the perform fails as unhandled instead of reaching the host handler.
  c.ab(O::MakeMap, 0).ab(O::PushHandler, c.k(sym("console")));
  std::uint8_t e = static_cast<std::uint8_t>(c.k(sym("console")));
  std::uint8_t o = static_cast<std::uint8_t>(c.k(sym("print")));
  c.op(O::PerformOp, e, o, 0).op(O::PopHandler).op(O::Return);
  EXPECT_EQ(eval(std::move(c)), "error: Unhandled operation 'console/print' ");
}

TEST_F(VmTest, NilHandlerEntryRefusesPerforms) {
  using O = Opcode;
  // The host handler is not consulted: the program's entry exists and is not active.
  vm->host_handlers[kRandomEffectId] = std::make_shared<FnHandler>(
      [](Vm&, Spur, std::vector<Value>) { return HandlerOutcome::resume(Value::nil()); });
  Code c;
  // A nil handler value for random: the perform finds this entry and fails on it.
  c.load(Value::nil()).ab(O::PushHandler, c.k(sym("random")));
  c.load(i(1)).ab(O::Perform, c.k(sym("random")), 1).op(O::PopHandler).op(O::Return);
  EXPECT_EQ(eval(std::move(c)), "error: Type error: handler closure is None");
  expect_clean_stacks();
}

TEST_F(VmTest, ClosureHandlersGetTheArgumentsThenTheContinuation) {
  using O = Opcode;
  Code clause_body; // (fn [x k] (+ (resume k x) 1000))
  clause_body.params(2).locals(2);
  // k is pushed below x, and Resume pops both and yields what the resumed computation returns.
  clause_body.op(O::GetLocal, 1).op(O::GetLocal, 0).op(O::Resume);
  clause_body.load(i(1000)).op(O::Add).op(O::Return);
  std::uint32_t p = add(std::move(clause_body));
  Code c; // (with-handler random <clause> (+ 100 (random/random 7)))
  c.ab(O::MakeClosure, static_cast<std::uint16_t>(p), 0).ab(O::PushHandler, c.k(sym("random")));
  // random/random 7 runs the clause with x = 7. Resuming feeds 7 back, the body computes 100 + 7 =
  // 107 and returns it to the clause, which adds 1000, and 1107 becomes the result of the whole
  // form.
  c.load(i(100)).load(i(7)).ab(O::Perform, c.k(sym("random")), 1).op(O::Add);
  c.op(O::PopHandler).op(O::Return);
  EXPECT_EQ(eval(std::move(c)), "1107");
  expect_clean_stacks();

  Code not_continuation;
  // 1 is not a continuation.
  not_continuation.load(i(1)).load(i(2)).op(O::Resume).op(O::Return);
  EXPECT_EQ(eval(std::move(not_continuation)), "error: Type error: expected continuation");
}

TEST_F(VmTest, RuntimeErrorsAreOfferedToTheExnHostHandler) {
  using O = Opcode;
  std::string type_seen;
  std::string message_seen;
  vm->host_handlers[kExnEffectId] =
      std::make_shared<FnHandler>([&](Vm& m, Spur op, std::vector<Value> args) {
        EXPECT_EQ(m.interner.resolve(op), "raise");
        // The handler receives one argument that answers keyword lookups for :type and :message.
        Value type =
            *call_value_from_native(m, Value::keyword(m.interner.get_or_intern("type")), args);
        Value msg =
            *call_value_from_native(m, Value::keyword(m.interner.get_or_intern("message")), args);
        type_seen = std::string(m.interner.resolve(type.as.spur));
        message_seen = std::string(heap_get_as<StringObject>(m.heap, msg)->text.view());
        return HandlerOutcome::resume(Value::from_int(100));
      });
  Code c; // (+ 1 (/ 1 0)) with the error resumed as 100
  // The stack holds 1, then 1 / 0. The handler resumes with 100 in place of the quotient, so the
  // result is 1 + 100 = 101.
  c.load(i(1)).load(i(1)).load(i(0)).op(O::Div).op(O::Add).op(O::Return);
  EXPECT_EQ(eval(std::move(c)), "101");
  EXPECT_EQ(type_seen, "division-by-zero");
  EXPECT_EQ(message_seen, "Division by zero");

  Code undefined;
  // Reading an undefined global is offered too, and the read takes the resumed 100.
  undefined.ab(O::GetGlobal, undefined.k(sym("ghost"))).op(O::Return);
  EXPECT_EQ(eval(std::move(undefined)), "100");
  EXPECT_EQ(type_seen, "undefined-variable");
  EXPECT_EQ(message_seen, "Undefined variable: ghost");

  // Never offered: stack underflow, invalid opcode.
  type_seen.clear();
  Code underflow;
  underflow.op(O::Pop).op(O::Return);
  EXPECT_EQ(eval(std::move(underflow)), "error: Stack underflow");
  Code invalid;
  invalid.raw(200);
  EXPECT_EQ(eval(std::move(invalid)), "error: Invalid opcode: 200");
  EXPECT_EQ(type_seen, "");
}

TEST_F(VmTest, InterruptHookEndsTheRunWithoutOffer) {
  int offered = 0;
  vm->host_handlers[kExnEffectId] = std::make_shared<FnHandler>([&](Vm&, Spur, std::vector<Value>) {
    ++offered;
    return HandlerOutcome::resume(Value::nil());
  });
  struct Counter {
    int polls = 0;
  } counter;
  vm->interrupt_data = &counter;
  // The hook returns nullopt for the first two polls and an error on the third, which ends the run
  // with that error.
  vm->interrupt_hook = [](void* data) -> std::optional<VmError> {
    auto* c = static_cast<Counter*>(data);
    if (++c->polls < 3) return std::nullopt;
    return VmError::value_error("interrupted");
  };
  Code spin; // an endless loop: a jump to itself
  // Jump -1 lands on itself; the poll count reaching exactly 3 shows the loop polls once per pass.
  spin.jump(Opcode::Jump, -1);
  EXPECT_EQ(eval(std::move(spin)), "error: Value error: interrupted");
  EXPECT_EQ(counter.polls, 3);
  // The interrupt is not offered to the exn handler.
  EXPECT_EQ(offered, 0);
  expect_clean_stacks();

  // A native looping over callbacks is interrupted too.
  counter.polls = 0;
  // Loops forever over keyword calls; only an error from a callback ends it, so the hook must be
  // polled on the callback path.
  host("spin-natively", [](Vm& m, std::span<const Value>) -> NativeResult {
    for (;;) {
      NativeResult r = call_value_from_native(m, Value::keyword(m.interner.get_or_intern("k")),
                                              std::vector<Value>{Value::nil()});
      if (!r) return r;
    }
  });
  Code native;
  native.ab(Opcode::GetGlobal, native.k(sym("spin-natively"))).op(Opcode::Call, 0);
  native.op(Opcode::Return);
  EXPECT_EQ(eval(std::move(native)), "error: Value error: interrupted");
  EXPECT_EQ(offered, 0);

  // Later runs are offered again.
  vm->interrupt_hook = nullptr;
  Code div;
  div.load(i(1)).load(i(0)).op(Opcode::Div).op(Opcode::Return);
  // With the hook removed, the division error is offered again; the handler resumes with nil,
  // which becomes the run's result.
  EXPECT_EQ(eval(std::move(div)), "nil");
  EXPECT_EQ(offered, 1);
}

// ---------------------------------------------------------------------------------------------
// The threaded form

TEST(ThreadedCode, FusesSequencesAtTheirFirstWordOnly) {
  using O = Opcode;
  using F = machine::Fused;
  // w builds a compiled word, j a jump, and f a fused word with the op byte lowest and a, b, c in
  // the next three bytes.
  auto w = [](O o, std::uint8_t a = 0, std::uint8_t b = 0, std::uint8_t c = 0) {
    return Instruction::make(o, a, b, c);
  };
  auto j = [](O o, std::int16_t offset) { return Instruction::make_jump(o, offset); };
  auto f = [](F op, std::uint8_t a = 0, std::uint8_t b = 0, std::uint8_t c = 0) {
    return Instruction(static_cast<std::uint32_t>(op) | static_cast<std::uint32_t>(a) << 8 |
                       static_cast<std::uint32_t>(b) << 16 | static_cast<std::uint32_t>(c) << 24);
  };
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    std::vector<Instruction> threaded;
    // The machine's global count when the code is threaded.
    std::uint32_t globals = 0x10000;
    // The prototype's constants.
    std::vector<Value> constants = {};
  };
  const Instruction ret = w(O::Return);
  // In every expected output only the first word of a fused run changes, and the words after it
  // stay as compiled. A small integer constant is carried as a signed byte (-128 becomes 0x80, 127
  // stays), while 128, a float, a constant that HandlerSite rewrites, or a test whose branch goes
  // back keeps the constant's index. A 16-bit index is split low byte then high, 0x1234 into 0x34
  // and 0x12. With 9 globals, calls of position 9 stay apart and position 8 fuses.
  const std::vector<Case> cases = {
      {"local, constant, compare, branch",
       {w(O::GetLocal, 2), Instruction::make_ab(O::LoadConst, 7), w(O::Lt), j(O::JumpIfFalse, 0),
        ret},
       {f(F::LocConstTest, 2, 7, 0b001), Instruction::make_ab(O::LoadConst, 7), w(O::Lt),
        j(O::JumpIfFalse, 0), ret}},
      {"a constant past 255 leaves the local alone and the test starts at the constant",
       {w(O::GetLocal, 0), Instruction::make_ab(O::LoadConst, 300), w(O::Ge), j(O::JumpIfFalse, 0),
        ret},
       {w(O::GetLocal, 0), f(F::ConstTest, 300 & 0xFF, 300 >> 8, 0b110), w(O::Ge),
        j(O::JumpIfFalse, 0), ret}},
      {"two locals: test, arithmetic, plain pair",
       {w(O::GetLocal, 1), w(O::GetLocal, 0), w(O::NotEq), j(O::JumpIfFalse, 5), w(O::GetLocal, 3),
        w(O::GetLocal, 4), w(O::Mul), w(O::GetLocal, 0), w(O::GetLocal, 1), w(O::Return)},
       {f(F::LocLocTest, 1, 0, 0b101), w(O::GetLocal, 0), w(O::NotEq), j(O::JumpIfFalse, 5),
        f(F::LocLocMul, 3, 4), w(O::GetLocal, 4), w(O::Mul), f(F::LocLoc, 0, 1), w(O::GetLocal, 1),
        w(O::Return)}},
      {"local and constant arithmetic keeps a 16-bit constant",
       {w(O::GetLocal, 5), Instruction::make_ab(O::LoadConst, 0x1234), w(O::Sub), ret},
       {f(F::LocConstSub, 5, 0x34, 0x12), Instruction::make_ab(O::LoadConst, 0x1234), w(O::Sub),
        ret}},
      {"a recur of three slots jumps back to a loop head that starts its own word",
       {w(O::GetLocal, 0), w(O::SetLocal, 1), w(O::GetLocal, 2), w(O::GetLocal, 3), w(O::Add),
        w(O::GetLocal, 1), w(O::SetLocal, 1), w(O::SetLocal, 2), w(O::SetLocal, 3), j(O::Jump, -8),
        ret},
       {w(O::GetLocal, 0), w(O::SetLocal, 1), f(F::LocLocAdd, 2, 3), w(O::GetLocal, 3), w(O::Add),
        w(O::GetLocal, 1), f(F::StoreJump, 1, 2, 3), w(O::SetLocal, 2), w(O::SetLocal, 3),
        j(O::Jump, -8), ret}},
      {"a recur's sums and its stores are words of their own",
       {w(O::GetLocal, 1), Instruction::make_ab(O::LoadConst, 0), w(O::Add), w(O::GetLocal, 2),
        w(O::GetLocal, 1), w(O::Add), w(O::SetLocal, 2), w(O::SetLocal, 1), j(O::Jump, -9),
        w(O::GetLocal, 0), Instruction::make_ab(O::LoadConst, 4), w(O::Sub), w(O::SetLocal, 0),
        j(O::Jump, -14), ret},
       {f(F::LocConstAdd, 1, 0), Instruction::make_ab(O::LoadConst, 0), w(O::Add),
        f(F::LocLocAdd, 2, 1), w(O::GetLocal, 1), w(O::Add), f(F::StoreJump, 2, 1, 2),
        w(O::SetLocal, 1), j(O::Jump, -9), f(F::LocConstSub, 0, 4),
        Instruction::make_ab(O::LoadConst, 4), w(O::Sub), f(F::StoreJump, 0, 0, 1),
        j(O::Jump, -14), ret}},
      {"no sequence swallows a jump target",
       {w(O::GetLocal, 0), w(O::GetLocal, 1), w(O::Add), j(O::JumpIfTrue, -2), ret},
       {f(F::LocLoc, 0, 1), w(O::GetLocal, 1), w(O::Add), j(O::JumpIfTrue, -2), ret}},
      {"a forward jump to a return returns; a local before it is returned by one word",
       {w(O::GetLocal, 0), j(O::Jump, 2), w(O::GetLocal, 1), w(O::Add), ret},
       {f(F::LocalReturn, 0), ret, w(O::GetLocal, 1), w(O::Add), ret}},
      {"a backward jump to a return stays a jump",
       {ret, w(O::Pop), j(O::Jump, -3)},
       {ret, w(O::Pop), j(O::Jump, -3)}},
      {"constants with the top of the stack, calls, captures",
       {w(O::Dup), Instruction::make_ab(O::LoadConst, 1), w(O::Add),
        Instruction::make_ab(O::LoadConst, 2), w(O::Sub), Instruction::make_ab(O::LoadConst, 3),
        w(O::Eq), j(O::JumpIfFalse, 0), Instruction::make_ab(O::GetGlobalIndexed, 0x0102),
        w(O::Call, 2), w(O::GetLocal, 6), w(O::Call, 1), w(O::GetUpvalue, 1), w(O::GetLocal, 0),
        w(O::Mul), w(O::GetUpvalue, 0), w(O::Add), ret},
       {w(O::Dup), f(F::ConstAdd, 1), w(O::Add), f(F::ConstSub, 2), w(O::Sub),
        f(F::ConstTest, 3, 0, 0b010), w(O::Eq), j(O::JumpIfFalse, 0), f(F::GlobalCall, 2, 1, 2),
        w(O::Call, 2), f(F::LocalCall, 6, 0, 1), w(O::Call, 1),
        f(F::UpvalLocMul, 1, 0, 0), w(O::GetLocal, 0), w(O::Mul), f(F::UpvalAdd, 0), w(O::Add),
        ret}},
      {"a product of a captured value and a local, and a captured value added at a jump target",
       {j(O::Jump, 3), w(O::GetUpvalue, 1), w(O::GetLocal, 0), w(O::Mul), w(O::GetUpvalue, 0),
        w(O::Add), ret},
       {j(O::Jump, 3), f(F::UpvalLocMul, 1, 0), w(O::GetLocal, 0), w(O::Mul), f(F::UpvalAdd, 0),
        w(O::Add), ret}},
      {"a closure body of a captured value and a local in either order, an operation, another "
       "captured value and an operation: a word for each operation, keeping which read comes "
       "first",
       {w(O::GetLocal, 2), w(O::GetUpvalue, 1), w(O::Sub), w(O::GetUpvalue, 3), w(O::Mul), ret,
        w(O::GetUpvalue, 200), w(O::GetLocal, 127), w(O::Mul), w(O::GetUpvalue, 255), w(O::Sub),
        ret, w(O::GetLocal, 0), w(O::GetUpvalue, 0), w(O::Add), w(O::GetUpvalue, 1), w(O::Add),
        ret, w(O::GetUpvalue, 4), w(O::GetLocal, 5), w(O::Sub), w(O::GetUpvalue, 6), w(O::Add),
        ret},
       {f(F::UpvalLocSubReversed, 1, 2, 1), w(O::GetUpvalue, 1), w(O::Sub), f(F::UpvalMul, 3),
        w(O::Mul), ret, f(F::UpvalLocMul, 200, 127, 0), w(O::GetLocal, 127), w(O::Mul),
        f(F::UpvalSub, 255), w(O::Sub), ret, f(F::UpvalLocAdd, 0, 0, 1), w(O::GetUpvalue, 0),
        w(O::Add), f(F::UpvalAdd, 1), w(O::Add), ret, f(F::UpvalLocSub, 4, 5, 0),
        w(O::GetLocal, 5), w(O::Sub), f(F::UpvalAdd, 6), w(O::Add), ret}},
      {"a captured value and a local past 127, or before a store; a read pair before anything but "
       "an operation stays as it is",
       {w(O::GetLocal, 128), w(O::GetUpvalue, 0), w(O::Sub), w(O::GetUpvalue, 64), w(O::Mul), ret,
        w(O::GetUpvalue, 0), w(O::GetLocal, 1), w(O::Add), w(O::GetUpvalue, 0), w(O::Mul),
        w(O::SetLocal, 0), w(O::GetLocal, 1), w(O::GetUpvalue, 0), w(O::Div), w(O::GetUpvalue, 0),
        w(O::GetLocal, 1), w(O::Lt), w(O::GetUpvalue, 2), w(O::GetLocal, 3), w(O::Sub),
        w(O::GetUpvalue, 1), w(O::Div), ret},
       {f(F::UpvalLocSubReversed, 0, 128, 1), w(O::GetUpvalue, 0), w(O::Sub),
        f(F::UpvalMul, 64), w(O::Mul), ret,
        f(F::UpvalLocAdd, 0, 1), w(O::GetLocal, 1), w(O::Add),
        f(F::UpvalMul, 0), w(O::Mul), w(O::SetLocal, 0), w(O::GetLocal, 1),
        w(O::GetUpvalue, 0), w(O::Div), w(O::GetUpvalue, 0), w(O::GetLocal, 1), w(O::Lt),
        f(F::UpvalLocSub, 2, 3), w(O::GetLocal, 3), w(O::Sub), w(O::GetUpvalue, 1),
        w(O::Div), ret}},
      {"a captured value added, then stored or returned",
       {w(O::GetUpvalue, 1), w(O::Add), w(O::SetLocal, 0), w(O::GetUpvalue, 0), w(O::Add), ret},
       {f(F::UpvalAdd, 1), w(O::Add), w(O::SetLocal, 0), f(F::UpvalAdd, 0), w(O::Add), ret}},
      {"a captured value subtracted or multiplied, then stored or returned",
       {w(O::GetUpvalue, 2), w(O::Sub), w(O::SetLocal, 0), w(O::GetUpvalue, 3), w(O::Mul),
        w(O::SetLocal, 0), w(O::GetUpvalue, 4), w(O::Sub), ret, w(O::GetUpvalue, 5), w(O::Mul),
        ret},
       {f(F::UpvalSub, 2), w(O::Sub), w(O::SetLocal, 0), f(F::UpvalMul, 3), w(O::Mul),
        w(O::SetLocal, 0), f(F::UpvalSub, 4), w(O::Sub), ret, f(F::UpvalMul, 5), w(O::Mul), ret}},
      {"the stores and the jump of a recur of one, two and three values after a sum",
       {w(O::Add), w(O::SetLocal, 3), j(O::Jump, -3), w(O::Add), w(O::SetLocal, 1),
        w(O::SetLocal, 2), j(O::Jump, -7), w(O::Add), w(O::SetLocal, 1), w(O::SetLocal, 2),
        w(O::SetLocal, 3), j(O::Jump, -12), ret},
       {w(O::Add), f(F::StoreJump, 3, 0, 1), j(O::Jump, -3), w(O::Add), f(F::StoreJump, 1, 2, 2),
        w(O::SetLocal, 2), j(O::Jump, -7), w(O::Add), f(F::StoreJump, 1, 2, 3), w(O::SetLocal, 2),
        w(O::SetLocal, 3), j(O::Jump, -12), ret}},
      {"a variant test and its branch",
       {Instruction::make_ab(O::MatchVariant, 0x0304, 2), j(O::JumpIfFalse, 0), ret},
       {f(F::VariantTest, 4, 3, 2), j(O::JumpIfFalse, 0), ret}},
      {"a call of a global with a local and a constant as its one argument",
       {w(O::GetLocal, 0), Instruction::make_ab(O::LoadConst, 1), w(O::Sub),
        Instruction::make_ab(O::GetGlobalIndexed, 9), w(O::Call, 1), w(O::GetLocal, 0),
        Instruction::make_ab(O::LoadConst, 1), w(O::Add),
        Instruction::make_ab(O::GetGlobalIndexed, 9), w(O::Call, 2), ret},
       {f(F::LocConstSub, 0, 1), Instruction::make_ab(O::LoadConst, 1), w(O::Sub),
        f(F::GlobalCall, 9, 0, 1), w(O::Call, 1), f(F::LocConstAdd, 0, 1),
        Instruction::make_ab(O::LoadConst, 1), w(O::Add), f(F::GlobalCall, 9, 0, 2), w(O::Call, 2),
        ret}},
      {"calls of a global position the machine does not have yet stay apart: it may never be "
       "made, and the fused calls read the position without a range test",
       {w(O::GetLocal, 0), Instruction::make_ab(O::LoadConst, 1), w(O::Sub),
        Instruction::make_ab(O::GetGlobalIndexed, 9), w(O::Call, 1),
        Instruction::make_ab(O::GetGlobalIndexed, 9), w(O::Call, 2),
        Instruction::make_ab(O::GetGlobalIndexed, 8), w(O::Call, 0), ret},
       {f(F::LocConstSub, 0, 1), Instruction::make_ab(O::LoadConst, 1), w(O::Sub),
        Instruction::make_ab(O::GetGlobalIndexed, 9), w(O::Call, 1),
        Instruction::make_ab(O::GetGlobalIndexed, 9), w(O::Call, 2), f(F::GlobalCall, 8, 0, 0),
        w(O::Call, 0), ret},
       9},
      {"a local closure called on a local is one word; after one more local the pair is pushed "
       "and the call reads its callee; two arguments are not one word",
       {w(O::GetLocal, 3), w(O::GetLocal, 2), w(O::GetLocal, 1), w(O::Call, 1), w(O::Add),
        w(O::GetLocal, 0), w(O::GetLocal, 1), w(O::Call, 1), w(O::GetLocal, 0), w(O::GetLocal, 1),
        w(O::Call, 2), ret},
       {f(F::LocLoc, 3, 2), w(O::GetLocal, 2), f(F::LocalCall, 1, 0, 1), w(O::Call, 1),
        w(O::Add), f(F::LocCall1, 0, 1), w(O::GetLocal, 1), w(O::Call, 1), f(F::LocLoc, 0, 1),
        w(O::GetLocal, 1), w(O::Call, 2), ret}},
      {"a test of two locals, then a local plus a small integer kept in the word; a constant "
       "that is not an integer is read by its index",
       {w(O::GetLocal, 2), w(O::GetLocal, 0), w(O::Lt), j(O::JumpIfFalse, 3), w(O::GetLocal, 2),
        Instruction::make_ab(O::LoadConst, 1), w(O::Add), w(O::GetLocal, 1), w(O::GetLocal, 0),
        w(O::Ge), j(O::JumpIfFalse, 3), w(O::GetLocal, 0), Instruction::make_ab(O::LoadConst, 1),
        w(O::Add), w(O::GetLocal, 1), w(O::GetLocal, 0), w(O::NotEq), j(O::JumpIfFalse, 3),
        w(O::GetLocal, 1), Instruction::make_ab(O::LoadConst, 2), w(O::Add), w(O::GetLocal, 1),
        w(O::GetLocal, 0), w(O::Le), j(O::JumpIfFalse, 3), w(O::GetLocal, 1),
        Instruction::make_ab(O::LoadConst, 3), w(O::Add), w(O::GetLocal, 1), w(O::GetLocal, 0),
        w(O::Gt), j(O::JumpIfFalse, 3), w(O::GetLocal, 1), Instruction::make_ab(O::LoadConst, 0),
        w(O::Add), ret},
       {f(F::LocLocTest, 2, 0, 0b001), w(O::GetLocal, 0), w(O::Lt), j(O::JumpIfFalse, 3),
        f(F::LocImmAdd, 2, 1), Instruction::make_ab(O::LoadConst, 1), w(O::Add),
        f(F::LocLocTest, 1, 0, 0b110), w(O::GetLocal, 0), w(O::Ge), j(O::JumpIfFalse, 3),
        f(F::LocImmAdd, 0, 1), Instruction::make_ab(O::LoadConst, 1), w(O::Add),
        f(F::LocLocTest, 1, 0, 0b101), w(O::GetLocal, 0), w(O::NotEq), j(O::JumpIfFalse, 3),
        f(F::LocImmAdd, 1, 0xFE), Instruction::make_ab(O::LoadConst, 2), w(O::Add),
        f(F::LocLocTest, 1, 0, 0b011), w(O::GetLocal, 0), w(O::Le), j(O::JumpIfFalse, 3),
        f(F::LocImmAdd, 1, 16), Instruction::make_ab(O::LoadConst, 3), w(O::Add),
        f(F::LocLocTest, 1, 0, 0b100), w(O::GetLocal, 0), w(O::Gt), j(O::JumpIfFalse, 3),
        f(F::LocConstAdd, 1, 0), Instruction::make_ab(O::LoadConst, 0), w(O::Add), ret},
       0x10000,
       {Value::from_float(1.0), Value::from_int(1), Value::from_int(-2), Value::from_int(16)}},
      {"a local tested against a small integer keeps it in the word; a larger integer, another "
       "number or a constant without a value leaves the constant's index",
       {w(O::GetLocal, 0), Instruction::make_ab(O::LoadConst, 0), w(O::Lt), j(O::JumpIfFalse, 0),
        w(O::GetLocal, 1), Instruction::make_ab(O::LoadConst, 1), w(O::Ge), j(O::JumpIfFalse, 0),
        w(O::GetLocal, 1), Instruction::make_ab(O::LoadConst, 2), w(O::Ge), j(O::JumpIfFalse, 0),
        w(O::GetLocal, 1), Instruction::make_ab(O::LoadConst, 3), w(O::Eq), j(O::JumpIfFalse, 0),
        w(O::GetLocal, 1), Instruction::make_ab(O::LoadConst, 4), w(O::Eq), j(O::JumpIfFalse, 0),
        w(O::GetLocal, 2), Instruction::make_ab(O::LoadConst, 5), w(O::Gt), j(O::JumpIfFalse, 0),
        ret},
       {f(F::LocImmLt, 0, 2), Instruction::make_ab(O::LoadConst, 0), w(O::Lt),
        j(O::JumpIfFalse, 0), f(F::LocImmGe, 1, 0x80),
        Instruction::make_ab(O::LoadConst, 1), w(O::Ge), j(O::JumpIfFalse, 0),
        f(F::LocConstTest, 1, 2, 0b110), Instruction::make_ab(O::LoadConst, 2), w(O::Ge),
        j(O::JumpIfFalse, 0), f(F::LocConstTest, 1, 3, 0b010),
        Instruction::make_ab(O::LoadConst, 3), w(O::Eq), j(O::JumpIfFalse, 0),
        f(F::LocImmEq, 1, 127), Instruction::make_ab(O::LoadConst, 4), w(O::Eq),
        j(O::JumpIfFalse, 0), f(F::LocConstTest, 2, 5, 0b100),
        Instruction::make_ab(O::LoadConst, 5), w(O::Gt), j(O::JumpIfFalse, 0), ret},
       0x10000,
       {Value::from_int(2), Value::from_int(-128), Value::from_int(128), Value::from_float(2.0),
        Value::from_int(127)}},
      {"each comparison of a local with a small integer is a word of its own; a test whose "
       "branch goes back keeps the constant's index",
       {w(O::GetLocal, 0), Instruction::make_ab(O::LoadConst, 0), w(O::Le), j(O::JumpIfFalse, 0),
        w(O::GetLocal, 0), Instruction::make_ab(O::LoadConst, 0), w(O::Gt), j(O::JumpIfFalse, 0),
        w(O::GetLocal, 0), Instruction::make_ab(O::LoadConst, 0), w(O::NotEq),
        j(O::JumpIfFalse, 0), w(O::GetLocal, 0), Instruction::make_ab(O::LoadConst, 0), w(O::Lt),
        j(O::JumpIfFalse, -16), ret},
       {f(F::LocImmLe, 0, 2), Instruction::make_ab(O::LoadConst, 0), w(O::Le), j(O::JumpIfFalse, 0),
        f(F::LocImmGt, 0, 2), Instruction::make_ab(O::LoadConst, 0), w(O::Gt), j(O::JumpIfFalse, 0),
        f(F::LocImmNotEq, 0, 2), Instruction::make_ab(O::LoadConst, 0), w(O::NotEq),
        j(O::JumpIfFalse, 0), f(F::LocConstTest, 0, 0, 0b001),
        Instruction::make_ab(O::LoadConst, 0), w(O::Lt), j(O::JumpIfFalse, -16), ret},
       0x10000,
       {Value::from_int(2)}},
      {"a constant that a HandlerSite word rewrites is read when the test runs",
       {w(O::GetLocal, 0), Instruction::make_ab(O::LoadConst, 1), w(O::Lt), j(O::JumpIfFalse, 0),
        Instruction::make_ab(O::HandlerSite, 1), ret},
       {f(F::LocConstTest, 0, 1, 0b001), Instruction::make_ab(O::LoadConst, 1), w(O::Lt),
        j(O::JumpIfFalse, 0), Instruction::make_ab(O::HandlerSite, 1), ret},
       0x10000,
       {Value::nil(), Value::from_int(2)}},
      {"a local plus or minus a small integer keeps it in the word, a larger integer or one that "
       "a HandlerSite word rewrites its index; the call after it is a word of its own",
       {w(O::GetLocal, 3), Instruction::make_ab(O::LoadConst, 0), w(O::Sub),
        Instruction::make_ab(O::GetGlobalIndexed, 9), w(O::Call, 1), w(O::GetLocal, 3),
        Instruction::make_ab(O::LoadConst, 1), w(O::Add),
        Instruction::make_ab(O::GetGlobalIndexed, 9), w(O::Call, 1), w(O::GetLocal, 3),
        Instruction::make_ab(O::LoadConst, 2), w(O::Add),
        Instruction::make_ab(O::GetGlobalIndexed, 9), w(O::Call, 1), w(O::GetLocal, 3),
        Instruction::make_ab(O::LoadConst, 3), w(O::Sub), Instruction::make_ab(O::HandlerSite, 3),
        ret},
       {f(F::LocImmSub, 3, 1), Instruction::make_ab(O::LoadConst, 0), w(O::Sub),
        f(F::GlobalCall, 9, 0, 1), w(O::Call, 1), f(F::LocImmAdd, 3, 0x80),
        Instruction::make_ab(O::LoadConst, 1), w(O::Add), f(F::GlobalCall, 9, 0, 1),
        w(O::Call, 1), f(F::LocConstAdd, 3, 2), Instruction::make_ab(O::LoadConst, 2), w(O::Add),
        f(F::GlobalCall, 9, 0, 1), w(O::Call, 1), f(F::LocConstSub, 3, 3),
        Instruction::make_ab(O::LoadConst, 3), w(O::Sub), Instruction::make_ab(O::HandlerSite, 3),
        ret},
       0x10000,
       {Value::from_int(1), Value::from_int(-128), Value::from_int(128), Value::from_int(1)}},
      {"a compiled word with a fused op byte is marked invalid",
       {Instruction(static_cast<std::uint32_t>(F::LocLoc)), ret},
       {Instruction(machine::kInvalidMarkWord), ret}},
  };
  // Threads each case with its global count and constants and compares the first n words, the
  // length of the compiled code, word for word.
  for (const Case& c : cases) {
    const auto n = static_cast<std::uint32_t>(c.code.size());
    auto threaded = machine::thread_code(c.code.data(), n, 0, c.globals, c.constants);
    std::vector<Instruction> got(threaded.get(), threaded.get() + n);
    ASSERT_EQ(got.size(), c.threaded.size()) << c.what;
    for (std::uint32_t k = 0; k < n; ++k) {
      EXPECT_EQ(got[k].word, c.threaded[k].word) << c.what << " at " << k;
      // What an internal word runs when its guard fails is the word it stands at.
      if (got[k].op_byte() >= machine::kFirstFused && got[k].op_byte() <= machine::kLastFused) {
        EXPECT_TRUE(machine::fallback_fits(got[k], c.code[k].op_byte())) << c.what << " at " << k;
      }
    }
  }
}

TEST(ThreadedCode, AnInternalWordFitsOnlyTheWordItFallsBackTo) {
  using O = Opcode;
  using F = machine::Fused;
  // f builds a fused word with only the c operand set, the mask for Test and the operand the
  // StoreJump and Upval cases set.
  auto f = [](F op, std::uint8_t c = 0) { return machine::fused(op, 0, 0, c); };
  auto op = [](O o) { return static_cast<std::uint8_t>(o); };
  struct Case {
    const char* what;
    Instruction word;
    std::uint8_t compiled;
    bool fits;
  };
  // The cases pair each fused word with the compiled op it may stand at; only the op of the
  // sequence's first word fits.
  const Case cases[] = {
      {"a local's operation at its read", f(F::LocImmAdd), op(O::GetLocal), true},
      {"a local's operation at a constant", f(F::LocImmAdd), op(O::LoadConst), false},
      {"a constant's operation at its load", f(F::ConstSub), op(O::LoadConst), true},
      {"a test at the comparison its mask names", f(F::Test, 0b011), op(O::Le), true},
      {"a test at another comparison", f(F::Test, 0b011), op(O::Lt), false},
      {"a captured value read first", f(F::UpvalLocSub, 0), op(O::GetUpvalue), true},
      {"a captured value read second, at the local's read", f(F::UpvalLocSubReversed, 1),
       op(O::GetLocal), true},
      {"a captured value read second, at a captured value", f(F::UpvalLocAdd, 1),
       op(O::GetUpvalue), false},
      {"a call at the global's read", f(F::GlobalCall), op(O::GetGlobalIndexed), true},
      {"a call at the Call itself", f(F::GlobalCall), op(O::Call), false},
      {"a recur's stores at the first store", f(F::StoreJump, 1), op(O::SetLocal), true},
      {"a whole loop at a local or a constant", f(F::IntLoop), op(O::LoadConst), true},
      {"a whole loop at anything else", f(F::IntLoop), op(O::Lt), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(machine::fallback_fits(c.word, c.compiled), c.fits) << c.what;
}

TEST(ThreadedCode, WholeLoopsBecomeOneWord) {
  using O = Opcode;
  using L = machine::LoopShape;
  auto w = [](O o, std::uint8_t a = 0) { return Instruction::make(o, a); };
  auto k = [](std::uint16_t index) { return Instruction::make_ab(O::LoadConst, index); };
  auto j = [](O o, std::int16_t offset) { return Instruction::make_jump(o, offset); };
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    // Without a shape the head keeps the word it would have without whole loops, the shape's
    // fallback.
    std::optional<L> shape;
    Instruction fallback;
  };
  // The expected LoopShape has operands in order, the test's pair first and then two per value.
  // Bit i of is_const marks operand i as a constant index: in the first case the k(0) is operand
  // 3, hence 0b1000, and in the second case 300 and 7 are operands 0 and 7. store[e] is the local
  // that value e is written to.
  auto shape = [](std::vector<std::uint16_t> operands, std::uint8_t is_const, std::uint8_t mask,
                  std::vector<L::Op> ops, std::vector<std::uint8_t> stores, std::uint16_t exit) {
    L s;
    for (std::size_t i = 0; i < operands.size(); ++i)
      s.operand[i] = operands[i];
    s.is_const = is_const;
    s.count = static_cast<std::uint8_t>(ops.size());
    s.mask = mask;
    for (std::size_t e = 0; e < ops.size(); ++e) {
      s.op[e] = ops[e];
      s.store[e] = stores[e];
    }
    s.exit = exit;
    return s;
  };
  const std::vector<Case> cases = {
      {"sum to n: locals and a constant, the last value stored first",
       {w(O::GetLocal, 1), w(O::GetLocal, 0), w(O::Le), j(O::JumpIfFalse, 9), w(O::GetLocal, 1),
        k(0), w(O::Add), w(O::GetLocal, 2), w(O::GetLocal, 1), w(O::Add), w(O::SetLocal, 2),
        w(O::SetLocal, 1), j(O::Jump, -13), w(O::GetLocal, 2), w(O::Return)},
       shape({1, 0, 1, 0, 2, 1}, 0b1000, 0b011, {L::Add, L::Add}, {1, 2}, 12),
       machine::fused(machine::Fused::LocLocTest, 1, 0, 0b011)},
      {"a constant test, a copy, a product, a difference with a wide constant",
       {k(300), w(O::GetLocal, 0), w(O::NotEq), j(O::JumpIfFalse, 11), w(O::GetLocal, 3),
        w(O::GetLocal, 1), w(O::GetLocal, 2), w(O::Mul), w(O::GetLocal, 0), k(7), w(O::Sub),
        w(O::SetLocal, 0), w(O::SetLocal, 2), w(O::SetLocal, 1), j(O::Jump, -15), w(O::Return)},
       shape({300, 0, 3, 3, 1, 2, 0, 7}, 0b10000001, 0b101, {L::Copy, L::Mul, L::Sub}, {1, 2, 0},
             14),
       k(300)},
      {"four values are more than one word takes",
       {w(O::GetLocal, 0), k(0), w(O::Lt), j(O::JumpIfFalse, 9), w(O::GetLocal, 0),
        w(O::GetLocal, 1), w(O::GetLocal, 2), w(O::GetLocal, 3), w(O::SetLocal, 3),
        w(O::SetLocal, 2), w(O::SetLocal, 1), w(O::SetLocal, 0), j(O::Jump, -13), w(O::Return)},
       std::nullopt,
       machine::fused(machine::Fused::LocConstTest, 0, 0, 0b001)},
      {"a call in the body",
       {w(O::GetLocal, 0), k(0), w(O::Lt), j(O::JumpIfFalse, 4), w(O::GetLocal, 0), w(O::Call, 0),
        w(O::SetLocal, 0), j(O::Jump, -8), w(O::Return)},
       std::nullopt,
       machine::fused(machine::Fused::LocConstTest, 0, 0, 0b001)},
      {"a jump into the body",
       {w(O::GetLocal, 0), k(0), w(O::Lt), j(O::JumpIfFalse, 6), w(O::GetLocal, 0), k(1), w(O::Add),
        w(O::SetLocal, 0), j(O::Jump, -9), j(O::Jump, -4), w(O::Return)},
       std::nullopt,
       machine::fused(machine::Fused::LocConstTest, 0, 0, 0b001)},
      {"a store count other than the values",
       {w(O::GetLocal, 0), k(0), w(O::Lt), j(O::JumpIfFalse, 6), w(O::GetLocal, 0), k(1), w(O::Add),
        w(O::SetLocal, 0), w(O::SetLocal, 1), j(O::Jump, -10), w(O::Return)},
       std::nullopt,
       machine::fused(machine::Fused::LocConstTest, 0, 0, 0b001)},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<std::uint32_t>(c.code.size());
    // Threads with only the code, without globals or constants.
    auto threaded = machine::thread_code(c.code.data(), n, 0);
    const Instruction head = threaded[0];
    if (!c.shape) {
      EXPECT_EQ(head.word, c.fallback.word) << c.what;
      continue;
    }
    ASSERT_EQ(head.op_byte(), static_cast<std::uint8_t>(machine::Fused::IntLoop)) << c.what;
    // The head word's upper 24 bits give the index, at or past the code's end and even, where the
    // LoopShape lies in the threaded buffer; it is copied out with memcpy.
    const std::uint32_t at = head.word >> 8;
    EXPECT_GE(at, n) << c.what;
    EXPECT_EQ(at % 2, 0u) << c.what;
    L got;
    std::memcpy(static_cast<void*>(&got), threaded.get() + at, sizeof got);
    // The shape's fallback must be the word the head would hold without whole loops.
    EXPECT_EQ(got.fallback, c.fallback.word) << c.what;
    const L& want = *c.shape;
    EXPECT_EQ(got.count, want.count) << c.what;
    EXPECT_EQ(got.mask, want.mask) << c.what;
    EXPECT_EQ(got.is_const, want.is_const) << c.what;
    EXPECT_EQ(got.exit, want.exit) << c.what;
    // Two test operands plus two for each value.
    for (std::uint32_t i = 0; i < 2 + 2u * want.count; ++i)
      EXPECT_EQ(got.operand[i], want.operand[i]) << c.what << " operand " << i;
    for (std::uint32_t e = 0; e < want.count; ++e) {
      EXPECT_EQ(got.op[e], want.op[e]) << c.what << " op " << e;
      EXPECT_EQ(got.store[e], want.store[e]) << c.what << " store " << e;
    }
  }
}

TEST_F(VmTest, FusedWordsKeepTheChecksOfTheirWords) {
  // A compiled word with a fused op byte fails as the invalid opcode it is.
  Code fused_byte;
  // A fused op byte in compiled code is not run as a fused word but fails as an invalid opcode
  // carrying that byte.
  fused_byte.raw(static_cast<std::uint32_t>(machine::Fused::LocLocTest)).op(Opcode::Return);
  EXPECT_EQ(eval(std::move(fused_byte)),
            "error: Invalid opcode: " +
                std::to_string(static_cast<unsigned>(machine::Fused::LocLocTest)));

  // A recur loop that never ends is still interrupted by its backward jump.
  int polls = 0;
  vm->interrupt_data = &polls;
  vm->interrupt_hook = [](void* data) -> std::optional<VmError> {
    if (++*static_cast<int*>(data) < 3) return std::nullopt;
    return VmError::value_error("interrupted");
  };
  Code spin;
  // Reads slots 0 and 1 and writes them back, then jumps back 5 to the first read, for ever.
  spin.locals(2).load(i(0)).op(Opcode::SetLocal, 0);
  spin.op(Opcode::GetLocal, 0).op(Opcode::GetLocal, 1).op(Opcode::SetLocal, 1);
  spin.op(Opcode::SetLocal, 0).jump(Opcode::Jump, -5);
  EXPECT_EQ(eval(std::move(spin)), "error: Value error: interrupted");
  EXPECT_EQ(polls, 3);
  vm->interrupt_hook = nullptr;
  expect_clean_stacks();

  // A whole loop stores its values in the order the stores would: the last value first, so a
  // slot stored twice keeps the first value.
  Code twice;
  // x starts at 0, and each pass computes x + 1 and x + 10 and stores both into slot 0. Keeping
  // the first value, x goes 0, 1, 2, 3 and the loop returns 3; keeping the last would give 10
  // after one pass.
  twice.locals(1).load(i(0)).op(Opcode::SetLocal, 0);
  twice.op(Opcode::GetLocal, 0).load(i(3)).op(Opcode::Lt).jump(Opcode::JumpIfFalse, 9);
  twice.op(Opcode::GetLocal, 0).load(i(1)).op(Opcode::Add);
  twice.op(Opcode::GetLocal, 0).load(i(10)).op(Opcode::Add);
  twice.op(Opcode::SetLocal, 0).op(Opcode::SetLocal, 0).jump(Opcode::Jump, -13);
  twice.op(Opcode::GetLocal, 0).op(Opcode::Return);
  EXPECT_EQ(eval(std::move(twice)), "3");

  // A local read past the frame's values fails as the plain read does.
  Code past;
  // The threading turns GetLocal, GetLocal, Add into one word, as the cases above show, and that
  // word must still report index 3 against length 0.
  past.op(Opcode::GetLocal, 3).op(Opcode::GetLocal, 0).op(Opcode::Add).op(Opcode::Return);
  EXPECT_EQ(eval(std::move(past)), "error: Index 3 out of bounds for length 0");
}

} // namespace
} // namespace quorvex
