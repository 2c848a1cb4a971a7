// The instruction format: the one contract between the compiler (the only writer of code words)
// and the run loop (the only reader). Code words never leave the process, so nothing else depends
// on it, but these two sides must agree on every bit below.
//
// One instruction is one 32-bit word:
//
//     31        24 23        16 15         8 7          0
//    +------------+------------+------------+------------+
//    |     c      |     b      |     a      |     op     |
//    +------------+------------+------------+------------+
//                 |<-------- ab (16 bits) -->|
//
//   op  bits 0-7    the Opcode (opcodes.def); a byte that names none is refused by the run loop
//   a   bits 8-15   first 8-bit operand
//   b   bits 16-23  second 8-bit operand
//   c   bits 24-31  third 8-bit operand
//   ab  bits 8-23   a | b << 8, the 16-bit operand
//
// Each opcode reads a fixed set of operands (table below); operands it does not read are written 0.
//
// Operand kinds:
//   constant  16-bit index into the running prototype's constant table (8-bit in PerformOp)
//   slot      8-bit local slot counted from the frame's stack base (slot 0 = first parameter)
//   capture   8-bit index into the running closure's captured values
//   count     8-bit argument count (a or c); 16-bit element or pair count (ab)
//   proto     16-bit prototype index. While compiling it is local to one compilation; the host
//             rebases it when the prototypes join the machine's table (rebase_closure_operands).
//   builtin   16-bit row of the builtin table; the row order is part of this format
//   global    16-bit index into the machine's globals table
//   type      16-bit data-type index, with an 8-bit variant index in c
//   offset    ab read as a signed 16-bit number, added to the position of the NEXT word:
//             a jump at p with offset d continues at p + 1 + d
//
// Opcodes: the list in opcodes.def, one row per op byte with its operands, its stack effect and
// whether it carries a source span. The enum, the names and the run loop's dispatch table are
// made from it.
//
// Notes on use:
// - Calls push the arguments left to right, then the callee (Call/TailCall only); CallBuiltin and
//   PerformOp push only the arguments.
// - TailCall is emitted only for the clause function of a `match` in tail position of a function.
// - MakeClosure builds a plain one-clause function from a prototype; every other function (several
//   clauses, patterns, guards, a rest parameter) is a ClosureTemplate constant. Captured values are
//   pushed in capture order before either word.
// - Quot and Mod are the CallBuiltin of `quot` and of `mod` with two arguments: two integers (the
//   divisor neither 0 nor -1) are divided in place, everything else goes to the builtin.
// - MatchVariant answers whether v is a variant of that type and variant; VariantField reads a
//   field by position and is emitted only after a MatchVariant of the same value succeeded (it
//   answers nil for anything else). Both come from `match` clauses compiled to inline tests.
// - HandlerSite keeps the dispatch map of a `with-handler` whose clauses capture nothing in a
//   constant of its own: with c > 0 it pushes the map kept there, if any, and skips the c words
//   that build it; with c = 0 it keeps the map on top of the stack there.
// - Resume ends a handler clause whose last form calls its continuation k with one value v, in
//   tail position: it pushes k, then v. A clause run in place gives v to the perform it handles;
//   any other resumes k with v.
// - Forward jumps are written as a placeholder and patched once the target is known; backward
//   jumps (recur) are written with their final, negative offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace quorvex {

enum class Opcode : std::uint8_t {
#define QV_OPCODE(number, name, operands, stack, span) name = number,
#include "bytecode/opcodes.def"
};

inline constexpr std::uint8_t kOpcodeCount = 0
#define QV_OPCODE(number, name, operands, stack, span) +1
#include "bytecode/opcodes.def"
    ;
inline constexpr std::uint8_t kMaxOpcode = kOpcodeCount - 1;

// The rows of opcodes.def are dense and in order, so an op byte indexes the names and the
// dispatch table directly.
namespace opcode_list {
inline constexpr std::uint8_t kNumbers[] = {
#define QV_OPCODE(number, name, operands, stack, span) number,
#include "bytecode/opcodes.def"
};
constexpr bool dense() {
  for (std::size_t i = 0; i < std::size(kNumbers); ++i) {
    if (kNumbers[i] != i) return false;
  }
  return true;
}
static_assert(dense(), "opcodes.def: rows must be numbered 0, 1, 2, ... in order");
} // namespace opcode_list

constexpr bool is_valid_opcode(std::uint8_t op) {
  return op <= kMaxOpcode;
}

// Names as the disassembler prints them, indexed by opcode.
inline constexpr const char* kOpcodeNames[kOpcodeCount] = {
#define QV_OPCODE(number, name, operands, stack, span) #name,
#include "bytecode/opcodes.def"
};

// One code word. A plain 32-bit value with named accessors, through which both sides read and
// write the fields; they compile to the same shifts and masks as spelled out by hand.
struct Instruction {
  std::uint32_t word = 0;

  constexpr Instruction() = default;
  constexpr explicit Instruction(std::uint32_t w) : word(w) {}

  static constexpr Instruction make(Opcode op, std::uint8_t a = 0, std::uint8_t b = 0,
                                    std::uint8_t c = 0) {
    return Instruction(static_cast<std::uint32_t>(op) | static_cast<std::uint32_t>(a) << 8 |
                       static_cast<std::uint32_t>(b) << 16 | static_cast<std::uint32_t>(c) << 24);
  }
  static constexpr Instruction make_ab(Opcode op, std::uint16_t ab, std::uint8_t c = 0) {
    return Instruction(static_cast<std::uint32_t>(op) | static_cast<std::uint32_t>(ab) << 8 |
                       static_cast<std::uint32_t>(c) << 24);
  }
  // A jump with a signed offset relative to the word after it.
  static constexpr Instruction make_jump(Opcode op, std::int16_t offset) {
    return make_ab(op, static_cast<std::uint16_t>(offset));
  }

  constexpr std::uint8_t op_byte() const { return static_cast<std::uint8_t>(word & 0xFF); }
  // Only meaningful when is_valid_opcode(op_byte()).
  constexpr Opcode op() const { return static_cast<Opcode>(op_byte()); }
  constexpr std::uint8_t a() const { return static_cast<std::uint8_t>(word >> 8); }
  constexpr std::uint8_t b() const { return static_cast<std::uint8_t>(word >> 16); }
  constexpr std::uint8_t c() const { return static_cast<std::uint8_t>(word >> 24); }
  constexpr std::uint16_t ab() const { return static_cast<std::uint16_t>(word >> 8); }
  constexpr std::int16_t offset() const { return static_cast<std::int16_t>(ab()); }

  // Same opcode and c, new ab.
  constexpr Instruction with_ab(std::uint16_t ab) const {
    return Instruction((word & 0xFF0000FFu) | static_cast<std::uint32_t>(ab) << 8);
  }
  // Same operands, new opcode.
  constexpr Instruction with_op(Opcode op) const {
    return Instruction((word & 0xFFFFFF00u) | static_cast<std::uint32_t>(op));
  }
  // Same opcode, b and c, new a.
  constexpr Instruction with_a(std::uint8_t a) const {
    return Instruction((word & 0xFFFF00FFu) | static_cast<std::uint32_t>(a) << 8);
  }

  friend constexpr bool operator==(Instruction x, Instruction y) = default;
};

static_assert(sizeof(Instruction) == 4);

// Widths of the operand fields: the compiler refuses anything beyond them with a compile error.
inline constexpr std::uint32_t kMaxU8Operand = 0xFF;
inline constexpr std::uint32_t kMaxU16Operand = 0xFFFF;
inline constexpr std::int32_t kMinJumpOffset = -32768;
inline constexpr std::int32_t kMaxJumpOffset = 32767;

} // namespace quorvex
