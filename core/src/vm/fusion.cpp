#include "vm/fusion.hpp"

#include "builtins/builtin_info.hpp"
#include "util/internal_error.hpp"
#include "vm/natives/builtin_table.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

namespace quorvex::machine {

bool fast_forms_mode() {
  static const bool on = [] {
    const char* value = std::getenv("QUORVEX_NO_FAST_FORMS");
    return value == nullptr || std::string_view(value) != "1";
  }();
  return on;
}

namespace {

constexpr std::uint8_t op_of(Opcode op) {
  return static_cast<std::uint8_t>(op);
}

constexpr bool is_jump_op(std::uint8_t op) {
  return op == op_of(Opcode::Jump) || op == op_of(Opcode::JumpIfFalse) ||
         op == op_of(Opcode::JumpIfTrue);
}

// The fused word for a sequence and how many words it covers; none when the length is 0.
struct Match {
  Instruction word;
  std::uint32_t length = 0;
};

// The shape of the loop from `head` to its backward Jump at `jump`, when it is one (LoopShape).
std::optional<LoopShape> loop_shape(const Instruction* code, std::uint32_t head,
                                    std::uint32_t jump) {
  LoopShape shape;
  std::uint32_t i = head;
  std::uint32_t operands = 0;
  // Reads an operand word at i into the next operand position.
  auto operand = [&](std::uint32_t at) {
    const Instruction w = code[at];
    if (w.op_byte() == op_of(Opcode::GetLocal)) {
      shape.operand[operands++] = w.a();
      return true;
    }
    if (w.op_byte() == op_of(Opcode::LoadConst)) {
      shape.is_const |= static_cast<std::uint8_t>(1u << operands);
      shape.operand[operands++] = w.ab();
      return true;
    }
    return false;
  };
  if (jump < head + 4 || !operand(i) || !operand(i + 1)) return std::nullopt;
  shape.mask = comparison_mask(code[i + 2].op_byte());
  if (shape.mask == 0 || code[i + 3].op_byte() != op_of(Opcode::JumpIfFalse) ||
      code[i + 3].offset() < 0)
    return std::nullopt;
  // The exit counts from the word after the head: three words on, then the jump's own offset.
  shape.exit = static_cast<std::uint16_t>(3 + code[i + 3].offset());
  i += 4;
  while (i < jump && code[i].op_byte() != op_of(Opcode::SetLocal)) {
    if (shape.count == LoopShape::kMaxCount || !operand(i)) return std::nullopt;
    const std::uint8_t e = shape.count++;
    const std::uint8_t op = i + 2 < jump ? code[i + 2].op_byte() : 0;
    const bool binary =
        op == op_of(Opcode::Add) || op == op_of(Opcode::Sub) || op == op_of(Opcode::Mul);
    if (binary && operand(i + 1)) {
      shape.op[e] = op == op_of(Opcode::Add)   ? LoopShape::Add
                    : op == op_of(Opcode::Sub) ? LoopShape::Sub
                                               : LoopShape::Mul;
      i += 3;
    } else if (binary) {
      return std::nullopt;
    } else {
      // A copy: its one operand counts twice, so every expression has two.
      shape.operand[operands] = shape.operand[operands - 1];
      if (shape.is_const & (1u << (operands - 1)))
        shape.is_const |= static_cast<std::uint8_t>(1u << operands);
      ++operands;
      shape.op[e] = LoopShape::Copy;
      i += 1;
    }
  }
  // One store per expression, the last value first, then the jump back.
  if (shape.count == 0 || jump - i != shape.count) return std::nullopt;
  for (std::uint32_t s = 0; s < shape.count; ++s) {
    if (code[i + s].op_byte() != op_of(Opcode::SetLocal)) return std::nullopt;
    shape.store[shape.count - 1 - s] = code[i + s].a();
  }
  return shape;
}

// Whether builtin `row` has a fast entry that takes two arguments and only reads, which
// KeyToLocal and NthToLocal run.
bool reads_in_place(std::uint16_t row) {
  const FastEntry& fast = FAST_ENTRIES[row];
  return fast.entry != nullptr && fast.takes(2) && fast.kind == FastEntryKind::Reads;
}

// The word of a local's test against a small integer, one per comparison (comparison_mask).
Fused immediate_test(std::uint8_t mask) {
  switch (comparison_of_mask(mask)) {
  case Opcode::Lt:
    return Fused::LocImmLt;
  case Opcode::Le:
    return Fused::LocImmLe;
  case Opcode::Gt:
    return Fused::LocImmGt;
  case Opcode::Ge:
    return Fused::LocImmGe;
  case Opcode::Eq:
    return Fused::LocImmEq;
  default:
    return Fused::LocImmNotEq;
  }
}

} // namespace

std::unique_ptr<Instruction[]> thread_code(const Instruction* code, std::uint32_t size,
                                           std::uint32_t extra, std::uint32_t global_count,
                                           std::span<const Value> constants, bool fast) {
  auto out = std::make_unique<Instruction[]>(size + extra);
  for (std::uint32_t i = 0; i < size + extra; ++i)
    out[i] = code[i];

  // A compiled word with a fused op byte must not run as one.
  for (std::uint32_t i = 0; i < size; ++i) {
    const std::uint8_t op = code[i].op_byte();
    if (op >= kFirstFused && op <= kLastFused) out[i] = Instruction(kInvalidMarkWord);
  }
  if (!fast) return out;
  // A forward jump to a Return returns.
  for (std::uint32_t i = 0; i < size; ++i) {
    const Instruction w = code[i];
    if (w.op_byte() != op_of(Opcode::Jump) || w.offset() < 0) continue;
    const std::int64_t t = static_cast<std::int64_t>(i) + 1 + w.offset();
    if (t < size && code[t].op_byte() == op_of(Opcode::Return))
      out[i] = Instruction::make(Opcode::Return);
  }

  // Jump targets, once the jumps that return are gone.
  std::vector<bool> target(size, false);
  for (std::uint32_t i = 0; i < size; ++i) {
    const Instruction w = out[i];
    if (!is_jump_op(w.op_byte())) continue;
    const std::int64_t t = static_cast<std::int64_t>(i) + 1 + w.offset();
    if (t >= 0 && t < size) target[static_cast<std::size_t>(t)] = true;
  }
  auto op_at = [&](std::uint32_t i) -> std::uint8_t { return out[i].op_byte(); };
  // Whether words at+1 .. at+n-1 exist and none is a jump target.
  auto span_ok = [&](std::uint32_t at, std::uint32_t n) {
    if (at + n > size) return false;
    for (std::uint32_t k = 1; k < n; ++k)
      if (target[at + k]) return false;
    return true;
  };
  auto is_op = [&](std::uint32_t i, Opcode op) { return i < size && op_at(i) == op_of(op); };

  // A HandlerSite word stores into its constant when it runs: such a constant is read there.
  // Most code keeps no small integer in a word (a form evaluated once), so the table of those
  // constants is made only when the first candidate asks, and threading such code allocates
  // nothing for it.
  std::vector<bool> rewritten;
  auto is_rewritten = [&](std::uint16_t k) {
    if (rewritten.empty()) {
      rewritten.assign(constants.size(), false);
      for (std::uint32_t j = 0; j < size; ++j) {
        if (code[j].op_byte() == op_of(Opcode::HandlerSite) && code[j].ab() < constants.size())
          rewritten[code[j].ab()] = true;
      }
    }
    return static_cast<bool>(rewritten[k]);
  };
  // Constant k's value when it is an integer from lo to hi that no word rewrites.
  auto small_int = [&](std::uint16_t k, std::int64_t lo,
                       std::int64_t hi) -> std::optional<std::int64_t> {
    if (k >= constants.size() || constants[k].tag != Tag::Int) return std::nullopt;
    const std::int64_t v = constants[k].as.integer;
    if (v < lo || v > hi || is_rewritten(k)) return std::nullopt;
    return v;
  };

  std::uint32_t i = 0;
  // Captured value u and local x read from word i on, x first when `x_first`, and an operation
  // of the two.
  auto captured_with_local = [&](std::uint8_t u, std::uint8_t x, bool x_first) -> Match {
    const std::optional<ArithOp> op = i + 2 < size ? arith_op(op_at(i + 2)) : std::nullopt;
    if (!op || !span_ok(i, 3)) return {};
    // The word computes u <op> x, whatever the order of the reads.
    const ArithOp computed = x_first && *op == ArithOp::Sub ? ArithOp::SubReversed : *op;
    return {fused(upval_loc(computed), u, x, x_first ? 1 : 0), 3};
  };
  // Whether words i + 2 and i + 3 are a call of builtin `row` on two values and the SetLocal of
  // its value, where the words from i on are no jump's target: a part `let` takes apart (Dup or
  // GetLocal, and LoadConst, first). The row's fast entry must take two arguments and only read.
  auto stores_builtin = [&](std::uint16_t row) {
    return is_op(i + 2, Opcode::CallBuiltin) && out[i + 2].ab() == row && out[i + 2].c() == 2 &&
           is_op(i + 3, Opcode::SetLocal) && span_ok(i, 4) && reads_in_place(row);
  };
  while (i < size) {
    const Instruction w = out[i];
    Match m;
    switch (static_cast<Opcode>(w.op_byte())) {
    case Opcode::GetLocal: {
      const std::uint8_t x = w.a();
      if (is_op(i + 1, Opcode::GetLocal)) {
        const std::uint8_t y = out[i + 1].a();
        const std::uint8_t mask = i + 2 < size ? comparison_mask(op_at(i + 2)) : 0;
        if (mask != 0 && is_op(i + 3, Opcode::JumpIfFalse) && span_ok(i, 4)) {
          m = {fused(Fused::LocLocTest, x, y, mask), 4};
        } else if (is_op(i + 2, Opcode::Add) && span_ok(i, 3)) {
          m = {fused(Fused::LocLocAdd, x, y), 3};
        } else if (is_op(i + 2, Opcode::Sub) && span_ok(i, 3)) {
          m = {fused(Fused::LocLocSub, x, y), 3};
        } else if (is_op(i + 2, Opcode::Mul) && span_ok(i, 3)) {
          m = {fused(Fused::LocLocMul, x, y), 3};
        } else if (is_op(i + 2, Opcode::Call) && out[i + 2].a() == 1 && span_ok(i, 3)) {
          m = {fused(Fused::LocCall1, x, y), 3};
        } else if (span_ok(i, 2)) {
          m = {fused(Fused::LocLoc, x, y), 2};
        }
      } else if (is_op(i + 1, Opcode::LoadConst)) {
        const std::uint16_t k = out[i + 1].ab();
        const std::uint8_t mask = i + 2 < size ? comparison_mask(op_at(i + 2)) : 0;
        const bool test = mask != 0 && is_op(i + 3, Opcode::JumpIfFalse) && span_ok(i, 4);
        const bool nth = stores_builtin(BUILTIN_NTH);
        const bool add = is_op(i + 2, Opcode::Add) && span_ok(i, 3);
        const bool sub = is_op(i + 2, Opcode::Sub) && span_ok(i, 3);
        // A test keeps its integer only when its branch goes forward, which never polls.
        const std::optional<std::int64_t> imm =
            (test && out[i + 3].offset() >= 0) || add || sub ? small_int(k, -128, 127)
                                                             : std::nullopt;
        const auto n = static_cast<std::uint8_t>(imm.value_or(0));
        const std::optional<std::int64_t> position = nth ? small_int(k, 0, 255) : std::nullopt;
        if (position) {
          m = {fused(Fused::NthToLocal, x, static_cast<std::uint8_t>(*position), out[i + 3].a()),
               4};
        } else if (test && imm) {
          m = {fused(immediate_test(mask), x, n), 4};
        } else if (test && k <= 0xFF) {
          m = {fused(Fused::LocConstTest, x, static_cast<std::uint8_t>(k), mask), 4};
        } else if (add || sub) {
          const Fused op = imm ? (add ? Fused::LocImmAdd : Fused::LocImmSub)
                               : (add ? Fused::LocConstAdd : Fused::LocConstSub);
          m = {imm ? fused(op, x, n)
                   : fused(op, x, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8)),
               3};
        }
      } else if (is_op(i + 1, Opcode::GetUpvalue)) {
        m = captured_with_local(out[i + 1].a(), x, true);
      } else if (is_op(i + 1, Opcode::Return) && span_ok(i, 2)) {
        m = {fused(Fused::LocalReturn, x), 2};
      } else if (is_op(i + 1, Opcode::Call) && span_ok(i, 2)) {
        m = {fused(Fused::LocalCall, x, 0, out[i + 1].a()), 2};
      }
      break;
    }
    case Opcode::LoadConst: {
      const std::uint16_t k = w.ab();
      const std::uint8_t mask = i + 1 < size ? comparison_mask(op_at(i + 1)) : 0;
      if (mask != 0 && is_op(i + 2, Opcode::JumpIfFalse) && span_ok(i, 3)) {
        m = {fused_ab(Fused::ConstTest, k, mask), 3};
      } else if (is_op(i + 1, Opcode::Add) && span_ok(i, 2)) {
        m = {fused_ab(Fused::ConstAdd, k), 2};
      } else if (is_op(i + 1, Opcode::Sub) && span_ok(i, 2)) {
        m = {fused_ab(Fused::ConstSub, k), 2};
      }
      break;
    }
    case Opcode::Eq:
    case Opcode::NotEq:
    case Opcode::Lt:
    case Opcode::Le:
    case Opcode::Gt:
    case Opcode::Ge:
      if (is_op(i + 1, Opcode::JumpIfFalse) && span_ok(i, 2))
        m = {fused(Fused::Test, 0, 0, comparison_mask(w.op_byte())), 2};
      break;
    case Opcode::SetLocal: {
      std::uint32_t n = 1;
      while (n < 255 && is_op(i + n, Opcode::SetLocal))
        ++n;
      if (is_op(i + n, Opcode::Jump) && span_ok(i, n + 1)) {
        const std::uint8_t second = n >= 2 ? out[i + 1].a() : 0;
        m = {fused(Fused::StoreJump, w.a(), second, static_cast<std::uint8_t>(n)), n + 1};
      }
      break;
    }
    case Opcode::GetGlobalIndexed:
      if (is_op(i + 1, Opcode::Call) && w.ab() < global_count && span_ok(i, 2))
        m = {fused_ab(Fused::GlobalCall, w.ab(), out[i + 1].a()), 2};
      break;
    case Opcode::GetUpvalue: {
      const std::optional<ArithOp> op = i + 1 < size ? arith_op(op_at(i + 1)) : std::nullopt;
      if (is_op(i + 1, Opcode::GetLocal)) {
        m = captured_with_local(w.a(), out[i + 1].a(), false);
      } else if (op && span_ok(i, 2)) {
        m = {fused(upval_arith(*op), w.a()), 2};
      }
      break;
    }
    case Opcode::Dup:
      if (is_op(i + 1, Opcode::LoadConst) && stores_builtin(BUILTIN_GET))
        m = {fused_ab(Fused::KeyToLocal, out[i + 1].ab(), out[i + 3].a()), 4};
      break;
    case Opcode::MatchVariant:
      if (is_op(i + 1, Opcode::JumpIfFalse) && span_ok(i, 2))
        m = {fused_ab(Fused::VariantTest, w.ab(), w.c()), 2};
      break;
    default:
      break;
    }
    if (m.length == 0) {
      ++i;
      continue;
    }
    // The word runs the one it replaces when its guard fails (rule 12 of the run loop).
    if (!fallback_fits(m.word, w.op_byte()))
      throw InternalError("an internal word put in place of a word it does not fall back to");
    out[i] = m.word;
    i += m.length;
  }
  // Whole loops (LoopShape), found from their backward jumps. The shapes go after the code, at
  // an even word position: the array itself is aligned to at least 8 bytes.
  std::vector<std::pair<std::uint32_t, LoopShape>> loops;
  for (std::uint32_t j = 0; j < size; ++j) {
    const Instruction w = code[j];
    if (w.op_byte() != op_of(Opcode::Jump) || w.offset() >= 0) continue;
    const std::int64_t head = static_cast<std::int64_t>(j) + 1 + w.offset();
    if (head < 0 ||
        !span_ok(static_cast<std::uint32_t>(head), j + 1 - static_cast<std::uint32_t>(head)))
      continue;
    if (std::optional<LoopShape> shape = loop_shape(code, static_cast<std::uint32_t>(head), j)) {
      if (!fallback_fits(Instruction(static_cast<std::uint32_t>(Fused::IntLoop)),
                         code[head].op_byte()))
        throw InternalError("a loop's word put in place of a word it does not fall back to");
      shape->fallback = out[head].word;
      loops.emplace_back(static_cast<std::uint32_t>(head), *shape);
    }
  }
  if (loops.empty()) return out;
  const std::uint32_t first = (size + extra + 1) / 2 * 2;
  if (first + loops.size() * kLoopShapeWords > 0xFFFFFF) return out;
  auto grown = std::make_unique<Instruction[]>(first + loops.size() * kLoopShapeWords);
  for (std::uint32_t i = 0; i < size + extra; ++i)
    grown[i] = out[i];
  std::uint32_t at = first;
  for (const auto& [head, shape] : loops) {
    std::memcpy(static_cast<void*>(grown.get() + at), &shape, sizeof(LoopShape));
    grown[head] = Instruction(static_cast<std::uint32_t>(Fused::IntLoop) | at << 8);
    at += kLoopShapeWords;
  }
  return grown;
}

} // namespace quorvex::machine
