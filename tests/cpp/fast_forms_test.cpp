// What the installer makes of compiled code: for the main source shapes, the internal words of
// the threaded form a frame runs, and with the fast forms off, the compiled words themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bytecode/instruction.hpp"
#include "engine_cases.hpp"
#include "vm/calls.hpp"
#include "vm/code_table.hpp"
#include "vm/fusion.hpp"
#include "vm/run_loop.hpp"
#include "vm/vm.hpp"

namespace quorvex {
namespace {

// The name of an op byte: an opcode's, a fused word's, or "?" for any other byte.
std::string op_name(std::uint8_t op) {
  // Both includes expand each table row into a case that returns the row's name as written, so the
  // listing follows the .def files without a second list to keep in step; an opcode byte equal to
  // a fused word's byte would be a duplicate case label and stop the build.
  switch (op) {
// Of an opcode row only its number and name are used here; the operand, stack and span columns are
// dropped.
#define QV_OPCODE(number, name, operands, stack, span)                                             \
  case number:                                                                                     \
    return #name;
#include "bytecode/opcodes.def"
// Fused words get their names from their own table, the same way; of each row only the byte and
// the name are used.
#define QV_FUSED(byte, name, first, word, operands, guard)                                             \
  case byte:                                                                                       \
    return #name;
#include "vm/fused_words.def"
  // A byte in neither table still yields a word, so an unknown op shows up as a "?" in the
  // compared string instead of stopping the test.
  default:
    return "?";
  }
}

// The words a frame of global function `name` runs, by op name, one a position. A fused word
// keeps the words of its sequence after it as they were compiled, since a jump or a frame
// resuming there runs them one by one: they are listed too.
std::string threaded_words(Vm& vm, std::string_view name) {
  // A name with no global gives a message in place of words, and the EXPECT_EQ then prints it
  // beside the expected words.
  const std::optional<std::uint32_t> at = vm.find_global(vm.interner.get_or_intern(name));
  if (!at) return "no global " + std::string(name);
  const Value f = vm.globals[*at];
  // Only an object value that live_closure resolves is read; a number, another kind of object or a
  // stale key gives "not a closure".
  const Closure* clo = f.tag == Tag::Object ? machine::live_closure(vm.heap, f.as.key) : nullptr;
  if (clo == nullptr || clo->function.empty()) return "not a closure";
  // Only the first clause's body is listed, which is enough here because every shape gives `f` a
  // single arity.
  const std::uint32_t proto = clo->function.clauses()[0].body_prototype;
  // The view holds the code as it was installed for this prototype: the threaded form with the
  // fast forms on, the compiled words with them off.
  const machine::RunState::PrototypeView& view = machine::prototype_view(vm, proto);
  std::string out;
  // One name per position, the words a fused word covers included, so both forms of a shape list
  // the same number of words: "arithmetic on a local and a constant" has eight in each, LocImmAdd
  // standing where GetLocal was.
  for (std::uint32_t i = 0; i < view.code_size; ++i) {
    if (!out.empty()) out += ' ';
    out += op_name(view.code[i].op_byte());
  }
  return out;
}

// One source shape, with the words expected in each mode.
struct Shape {
  // A label that goes only into failure messages.
  const char* what;
  // Defines the global function `f`, whose body is threaded.
  const char* source;
  // Its threaded words with the fast forms on, and with them off (the compiled words).
  const char* fast;
  // Fusion replaces the first word of a sequence and keeps the rest in place, so this string is as
  // long as `fast`, word for word.
  const char* plain;
};

// clang-format off
const Shape kShapes[] = {
    {"arithmetic on a local and a constant",
     "(defn f [x] (* (+ x 1) (- x 300)))",
     "LocImmAdd LoadConst Add LocConstSub LoadConst Sub Mul Return",
     "GetLocal LoadConst Add GetLocal LoadConst Sub Mul Return"},
    {"comparison and branch",
     "(defn f [x y] (if (< x y) x y))",
     "LocLocTest GetLocal Lt JumpIfFalse LocalReturn Return LocalReturn Return",
     "GetLocal GetLocal Lt JumpIfFalse GetLocal Jump GetLocal Return"},
    {"comparison of a local with a small integer",
     "(defn f [n] (if (<= n 1) n 0))",
     "LocImmLe LoadConst Le JumpIfFalse LocalReturn Return LoadConst Return",
     "GetLocal LoadConst Le JumpIfFalse GetLocal Jump LoadConst Return"},
    {"loop with recur",
     "(defn f [n] (loop [i 0 acc 0] (if (< i n) (recur (+ i 1) (+ acc i)) acc)))",
     "LoadConst SetLocal LoadConst SetLocal IntLoop GetLocal Lt JumpIfFalse LocImmAdd "
     "LoadConst Add LocLocAdd GetLocal Add StoreJump SetLocal Jump LoadConst Return LocalReturn "
     "Return",
     "LoadConst SetLocal LoadConst SetLocal GetLocal GetLocal Lt JumpIfFalse GetLocal "
     "LoadConst Add GetLocal GetLocal Add SetLocal SetLocal Jump LoadConst Jump GetLocal "
     "Return"},
    {"loop with a call in its body",
     "(defn g [x] x) "
     "(defn f [n] (loop [i 0 acc []] (if (< i n) (recur (inc i) (conj acc (g i))) acc)))",
     "LoadConst SetLocal MakeVector SetLocal LocLocTest GetLocal Lt JumpIfFalse GetLocal "
     "GlobalCall Call LocLoc GetLocal GlobalCall Call CallBuiltin StoreJump SetLocal Jump "
     "LoadConst Return LocalReturn Return",
     "LoadConst SetLocal MakeVector SetLocal GetLocal GetLocal Lt JumpIfFalse GetLocal "
     "GetGlobalIndexed Call GetLocal GetLocal GetGlobalIndexed Call CallBuiltin SetLocal "
     "SetLocal Jump LoadConst Jump GetLocal Return"},
    {"a call of a global with one argument",
     "(defn g [x] x) (defn f [n] (g (- n 1)))",
     "LocImmSub LoadConst Sub GlobalCall Call Return",
     "GetLocal LoadConst Sub GetGlobalIndexed Call Return"},
    {"a call of a global with two arguments",
     "(defn g [x y] x) (defn f [a b] (+ (g a b) (g b a)))",
     "LocLoc GetLocal GlobalCall Call LocLoc GetLocal GlobalCall Call Add Return",
     "GetLocal GetLocal GetGlobalIndexed Call GetLocal GetLocal GetGlobalIndexed Call Add "
     "Return"},
    {"a closure body reading captured values",
     "(defn mk [a b] (fn [x] (+ (* a x) b))) (def f (mk 2 3))",
     "UpvalLocMul GetLocal Mul UpvalAdd Add Return",
     "GetUpvalue GetLocal Mul GetUpvalue Add Return"},
    {"a captured value and the value on top",
     "(defn mk [a] (fn [x] (- (inc x) a))) (def f (mk 2))",
     "GetLocal GlobalCall Call UpvalSub Sub Return",
     "GetLocal GetGlobalIndexed Call GetUpvalue Sub Return"},
    {"a loop counting down by a small integer",
     "(defn f [n] (loop [i n acc 1] (if (> i 0) (recur (- i 2) (* acc i)) acc)))",
     "GetLocal SetLocal LoadConst SetLocal IntLoop LoadConst Gt JumpIfFalse LocImmSub "
     "LoadConst Sub LocLocMul GetLocal Mul StoreJump SetLocal Jump LoadConst Return LocalReturn "
     "Return",
     "GetLocal SetLocal LoadConst SetLocal GetLocal LoadConst Gt JumpIfFalse GetLocal LoadConst "
     "Sub GetLocal GetLocal Mul SetLocal SetLocal Jump LoadConst Jump GetLocal Return"},
    {"a call of a local closure on a local, and on a value computed",
     "(defn f [g x] (+ (g x) (g (- x 1))))",
     "LocCall1 GetLocal Call LocImmSub LoadConst Sub LocalCall Call Add Return",
     "GetLocal GetLocal Call GetLocal LoadConst Sub GetLocal Call Add Return"},
    {"a return of a local",
     "(defn f [x] (let [y (inc x)] y))",
     "GetLocal GlobalCall Call SetLocal LocalReturn Return",
     "GetLocal GetGlobalIndexed Call SetLocal GetLocal Return"},
    {"a map taken apart by let",
     "(defn f [m] (let [{:keys [a b]} m] (+ a b)))",
     "GetLocal KeyToLocal LoadConst CallBuiltin SetLocal KeyToLocal LoadConst CallBuiltin "
     "SetLocal Pop LocLocAdd GetLocal Add Return",
     "GetLocal Dup LoadConst CallBuiltin SetLocal Dup LoadConst CallBuiltin SetLocal Pop "
     "GetLocal GetLocal Add Return"},
    {"a vector taken apart by let",
     "(defn f [v] (let [[a b] v] (+ a b)))",
     "GetLocal Dup SetLocal NthToLocal LoadConst CallBuiltin SetLocal NthToLocal LoadConst "
     "CallBuiltin SetLocal Pop LocLocAdd GetLocal Add Return",
     "GetLocal Dup SetLocal GetLocal LoadConst CallBuiltin SetLocal GetLocal LoadConst "
     "CallBuiltin SetLocal Pop GetLocal GetLocal Add Return"},
    {"a variant match",
     "(defdata Shape (Circle [r]) (Square [s])) "
     "(defn f [v] (match v (Circle r) (* 3 r r) (Square s) (* s s)))",
     "GetLocal VariantTest JumpIfFalse GetLocal VariantField SetLocal LoadConst GetLocal Mul "
     "GetLocal Mul Return GetLocal VariantTest JumpIfFalse GetLocal VariantField SetLocal "
     "LocLocMul GetLocal Mul Return GetLocal MakeTemplateClosure TailCall Return",
     "GetLocal MatchVariant JumpIfFalse GetLocal VariantField SetLocal LoadConst GetLocal Mul "
     "GetLocal Mul Jump GetLocal MatchVariant JumpIfFalse GetLocal VariantField SetLocal "
     "GetLocal GetLocal Mul Jump GetLocal MakeTemplateClosure TailCall Return"},
};
// clang-format on

TEST(FastForms, TheInstallerMakesTheseWordsOfTheMainSourceShapes) {
  // The whole table runs twice, first with the fast forms on and then with them off.
  for (const bool fast : {true, false}) {
    for (const Shape& c : kShapes) {
      // A fresh machine for each shape, so that globals such as `g` or `mk` defined by an earlier
      // shape cannot change what this one compiles to.
      std::unique_ptr<Vm> vm = vm_new();
      // The flag is set before the source runs, because the words that are checked are the ones
      // installed when `f` was defined.
      machine::run_state(*vm).fast_forms = fast;
      const std::string defined = engine_cases::run(*vm, c.source);
      // Only output that starts with "error" fails this check; a definition that printed anything
      // else goes on to the comparison of words.
      ASSERT_EQ(defined.rfind("error", 0), std::string::npos) << c.what << ": " << defined;
      // The expected string is picked by the same flag that was set on the run state.
      EXPECT_EQ(threaded_words(*vm, "f"), fast ? c.fast : c.plain)
          << c.what << (fast ? "" : " (fast forms off)");
    }
  }
}

} // namespace
} // namespace quorvex
