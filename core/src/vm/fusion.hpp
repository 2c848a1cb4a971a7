// The threaded form of a prototype's code: what the run loop executes in ordinary frames.
//
// It is made once, when the prototype's view is made, from the checked code: a copy of the same
// length in which some words carry an internal op byte (vm/fused_words.def) instead of their
// own: a compiled word whose operands the words before it push, addressed where those operands
// live, and put in place of the first of those words. Positions do not change, so frame ips,
// spans, jump offsets and the stop points of boundary frames mean the same in both forms. The
// words after it keep their own op bytes, so a frame that resumes or jumps into the middle runs
// them one by one. No such sequence spans a jump target other than its first word, so every
// loop head and branch target starts its own word.
//
// An internal word runs as the word it stands for only when its guard holds (integers without
// overflow, locals inside the frame, a cached callee); otherwise it runs its first word as that
// word's own opcode would, and the rest follow one by one. Boundary frames run the threaded form
// of the checked code with their stop word in place: no sequence takes that word in, so a stop
// point never hides inside an internal word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "bytecode/instruction.hpp"
#include "value/value.hpp"

namespace quorvex::machine {

// Op bytes of fused words. They lie outside the opcode range, so the compiler cannot write them;
// a compiled word that uses one of these bytes is replaced by kInvalidMarkWord in the threaded
// form and still fails as an invalid opcode.
//
// The words, their first words, operands and guards are listed in vm/fused_words.def.
//
// A forward Jump whose target is a Return becomes a Return word.
//
// <cmp> is Eq, NotEq, Lt, Le, Gt or Ge; its mask has bit 0 set when the test holds for x < y,
// bit 1 for x == y and bit 2 for x > y.
enum class Fused : std::uint8_t {
#define QV_FUSED(byte, name, first, word, operands, guard) name = byte,
#include "vm/fused_words.def"
};

// The first fused byte lies past the last opcode, and the rows of fused_words.def are dense and in
// order from it, so the run loop's dispatch table holds them as one run.
inline constexpr std::uint8_t kFirstFused = 64;
inline constexpr std::uint8_t kFusedCount = 0
#define QV_FUSED(byte, name, first, word, operands, guard) +1
#include "vm/fused_words.def"
    ;
inline constexpr std::uint8_t kLastFused = kFirstFused + kFusedCount - 1;
static_assert(kFirstFused > kMaxOpcode, "fused bytes must lie outside the opcode range");

namespace fused_list {
inline constexpr std::uint8_t kBytes[] = {
#define QV_FUSED(byte, name, first, word, operands, guard) byte,
#include "vm/fused_words.def"
};
constexpr bool dense() {
  for (std::size_t i = 0; i < std::size(kBytes); ++i) {
    if (kBytes[i] != kFirstFused + i) return false;
  }
  return true;
}
static_assert(dense(), "fused_words.def: rows must be numbered kFirstFused, +1, +2, ... in order");
inline constexpr Opcode kFirst[] = {
#define QV_FUSED(byte, name, first, word, operands, guard) Opcode::first,
#include "vm/fused_words.def"
};
// Each word names a compiled word it stands for.
inline constexpr Opcode kWord[] = {
#define QV_FUSED(byte, name, first, word, operands, guard) Opcode::word,
#include "vm/fused_words.def"
};
static_assert(std::size(kFirst) == kFusedCount && std::size(kWord) == kFusedCount);
} // namespace fused_list

// The compiled word an internal word is put in place of, which it runs when its guard fails:
// the first word of its sequence (for Test, any comparison; its mask says which).
constexpr Opcode first_word(Fused op) {
  return fused_list::kFirst[static_cast<std::uint8_t>(op) - kFirstFused];
}

// A loop whose every iteration is an integer test and a recur of integer sums, differences,
// products or copies of locals and constants:
//
//   head: <operand> <operand> <cmp> JumpIfFalse exit
//         (<operand> | <operand> <operand> Add/Sub/Mul) ... count times
//         SetLocal ... count times
//         Jump head
//
// where an operand is GetLocal or LoadConst. The head word becomes IntLoop, and its shape is kept
// after the code in the same array (the word's 24-bit operand is its position there, a multiple of
// two words from the start). IntLoop runs iterations until the test fails, an operation would
// overflow or the interrupt countdown reaches its poll; it reads and writes only the payloads of
// slots whose tags it found integer on entry, and it needs every slot below the stack top and
// every constant an integer, as the words it stands for would find them. Otherwise it runs
// `fallback`, the word the head would hold without it, and the words follow one by one.
struct LoopShape {
  static constexpr std::uint32_t kMaxCount = 3;
  static constexpr std::uint32_t kMaxOperands = 2 + 2 * kMaxCount;
  enum Op : std::uint8_t { Copy, Add, Sub, Mul };
  // Operand 0 and 1 are the test's; 2 + 2e and 3 + 2e are those of expression e (a copy has
  // its operand twice). Operand i is a local slot, or a constant index when bit i of is_const is
  // set.
  std::uint16_t operand[kMaxOperands] = {};
  std::uint8_t is_const = 0;
  std::uint8_t count = 0;
  std::uint8_t mask = 0;
  Op op[kMaxCount] = {};
  // The slot expression e is stored into.
  std::uint8_t store[kMaxCount] = {};
  // The exit of the test, in words from the word after the head.
  std::uint16_t exit = 0;
  std::uint32_t fallback = 0;
};
static_assert(std::is_trivially_copyable_v<LoopShape> && LoopShape::kMaxOperands <= 8);
inline constexpr std::uint32_t kLoopShapeWords = (sizeof(LoopShape) + 7) / 8 * 2;

// Stands in the threaded form for a compiled word whose op byte is a fused one; the run loop
// reports the compiled word's own byte.
inline constexpr std::uint32_t kInvalidMarkWord = 0xFDFFFFFFu;

// Fused words with 8-bit operands a, b, c, or with a 16-bit ab and c.
constexpr Instruction fused(Fused op, std::uint8_t a = 0, std::uint8_t b = 0, std::uint8_t c = 0) {
  return Instruction(static_cast<std::uint32_t>(op) | static_cast<std::uint32_t>(a) << 8 |
                     static_cast<std::uint32_t>(b) << 16 | static_cast<std::uint32_t>(c) << 24);
}
constexpr Instruction fused_ab(Fused op, std::uint16_t ab, std::uint8_t c = 0) {
  return Instruction(static_cast<std::uint32_t>(op) | static_cast<std::uint32_t>(ab) << 8 |
                     static_cast<std::uint32_t>(c) << 24);
}

// The comparison mask of a comparison opcode, 0 for any other op byte.
constexpr std::uint8_t comparison_mask(std::uint8_t op) {
  switch (static_cast<Opcode>(op)) {
  case Opcode::Eq:
    return 0b010;
  case Opcode::NotEq:
    return 0b101;
  case Opcode::Lt:
    return 0b001;
  case Opcode::Le:
    return 0b011;
  case Opcode::Gt:
    return 0b100;
  case Opcode::Ge:
    return 0b110;
  default:
    return 0;
  }
}

// The comparison opcode with that mask.
constexpr Opcode comparison_of_mask(std::uint8_t mask) {
  switch (mask) {
  case 0b010:
    return Opcode::Eq;
  case 0b101:
    return Opcode::NotEq;
  case 0b001:
    return Opcode::Lt;
  case 0b011:
    return Opcode::Le;
  case 0b100:
    return Opcode::Gt;
  default:
    return Opcode::Ge;
  }
}

// Whether `word`, an internal word, may stand at the place of the compiled word `op`: whether
// what it runs when its guard fails is that word. Test runs the comparison its mask names, a
// captured value's word whose local is read first (c set) runs that local's read, and IntLoop
// runs the word the loop's head holds without it (kept in its shape).
constexpr bool fallback_fits(Instruction word, std::uint8_t op) {
  const auto fused_op = static_cast<Fused>(word.op_byte());
  if (fused_op == Fused::Test) return comparison_of_mask(word.c()) == static_cast<Opcode>(op);
  // A loop's head reads the test's first operand, a local or a constant.
  if (fused_op == Fused::IntLoop)
    return op == static_cast<std::uint8_t>(Opcode::GetLocal) ||
           op == static_cast<std::uint8_t>(Opcode::LoadConst);
  const bool local_first = word.c() != 0 && (fused_op == Fused::UpvalLocAdd ||
                                             fused_op == Fused::UpvalLocSub ||
                                             fused_op == Fused::UpvalLocMul ||
                                             fused_op == Fused::UpvalLocSubReversed);
  return static_cast<std::uint8_t>(local_first ? Opcode::GetLocal : first_word(fused_op)) == op;
}

// Whether the integer test of `mask` holds for x and y.
[[gnu::always_inline]] inline bool mask_holds(std::uint8_t mask, std::int64_t x, std::int64_t y) {
  const int at = (x > y) - (x < y) + 1;
  return (mask >> at) & 1;
}

// The integer operation of a captured-value word: the op byte's Add, Sub or Mul, or Sub with
// its operands the other way round, for a word that reads them in another order than the stack
// holds them. Each operation has its own fused op byte: an operation chosen from an operand
// costs the closure body more than fusing saves.
enum class ArithOp : std::uint8_t { Add = 0, Sub = 1, Mul = 2, SubReversed = 3 };

// The operation of an Add, Sub or Mul op byte, none for any other.
constexpr std::optional<ArithOp> arith_op(std::uint8_t op) {
  switch (static_cast<Opcode>(op)) {
  case Opcode::Add:
    return ArithOp::Add;
  case Opcode::Sub:
    return ArithOp::Sub;
  case Opcode::Mul:
    return ArithOp::Mul;
  default:
    return std::nullopt;
  }
}

// The words of a captured value and a local (UpvalLoc) and of a captured value and the value on
// top (UpvalArith), for each operation (SubReversed only for UpvalLoc).
constexpr Fused upval_loc(ArithOp op) {
  constexpr Fused kWords[4] = {Fused::UpvalLocAdd, Fused::UpvalLocSub, Fused::UpvalLocMul,
                               Fused::UpvalLocSubReversed};
  return kWords[static_cast<std::uint8_t>(op)];
}
constexpr Fused upval_arith(ArithOp op) {
  constexpr Fused kWords[3] = {Fused::UpvalAdd, Fused::UpvalSub, Fused::UpvalMul};
  return kWords[static_cast<std::uint8_t>(op)];
}
// x <op> y into r, false when it overflows (the operation's word then reports it).
[[gnu::always_inline]] inline bool arith_fits(std::uint32_t op, std::int64_t x, std::int64_t y,
                                              std::int64_t* r) {
  switch (static_cast<ArithOp>(op & 3)) {
  case ArithOp::Add:
    return !__builtin_add_overflow(x, y, r);
  case ArithOp::Sub:
    return !__builtin_sub_overflow(x, y, r);
  case ArithOp::Mul:
    return !__builtin_mul_overflow(x, y, r);
  default:
    return !__builtin_sub_overflow(y, x, r);
  }
}

// The threaded form of `size` checked words at `code`, followed by `extra` words (a trailing trap)
// copied as they are. A call of global position g is fused only when g < `global_count`, the
// machine's global count at threading: the table never shrinks, so those calls need no range
// test when they run. `constants` are the prototype's: a small integer among them that no
// HandlerSite word of the code rewrites may be kept in a fused word itself. Without `fast`, the
// threaded form is the checked code itself, but for the compiled words with a fused op byte.
std::unique_ptr<Instruction[]> thread_code(const Instruction* code, std::uint32_t size,
                                           std::uint32_t extra,
                                           std::uint32_t global_count = 0x10000,
                                           std::span<const Value> constants = {},
                                           bool fast = true);

} // namespace quorvex::machine
