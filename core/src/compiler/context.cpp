/*
 * Manages the per-function compile state declared in the header: it builds jump words,
 * deduplicates constants, allocates local slots and resolves names through the scope stack,
 * deduplicates capture descriptors, and moves the finished tables into a Prototype. Every
 * operand-producing call checks its format limit and reports a CompileFailure through
 * std::expected, except patch_jump's InternalError on a bad position. Forward jumps need an order
 * of calls: emit_op reserves the word, the branch body is emitted, then patch_jump fills in the
 * distance. to_prototype moves the vectors out, so the context's code, constants, spans and
 * capture list are left moved-from afterwards.
 */
#include "compiler/context.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/internal_error.hpp"

namespace quorvex {

// Carries no span: callers that patch or emit jumps have none at hand.
CompileFailure jump_out_of_range() {
  return CompileFailure::syntax("function body too large (jump farther than 32767 instructions)",
                                std::nullopt);
}

std::size_t ConstantKeyHash::operator()(const ConstantKey& k) const noexcept {
  // Fx-style mixing; the keys are small and the table is per function.
  std::uint64_t h = k.tag;
  h = (std::rotl(h, 5) ^ k.first) * 0x517cc1b727220a95ull;
  h = (std::rotl(h, 5) ^ k.second) * 0x517cc1b727220a95ull;
  return static_cast<std::size_t>(h);
}

// Every field not set in the switch stays zero, so all nils share one key and one constant slot.
ConstantKey constant_key(const Value& v) {
  ConstantKey k;
  k.tag = static_cast<std::uint8_t>(v.tag);
  switch (v.tag) {
  case Tag::Nil:
    break;
  case Tag::Bool:
    // Only the low bit counts, so any two values whose boolean has the same low bit map to one
    // key.
    k.first = v.as.boolean & 1;
    break;
  case Tag::Int:
    k.first = static_cast<std::uint64_t>(v.as.integer);
    break;
  case Tag::Float:
    k.first = std::bit_cast<std::uint64_t>(v.as.floating);
    break;
  case Tag::Ratio:
    // Numerator and denominator are compared as stored, so the key treats only identical pairs as
    // one constant.
    k.first = static_cast<std::uint64_t>(v.as.ratio.num);
    k.second = static_cast<std::uint64_t>(v.as.ratio.den);
    break;
  case Tag::Symbol:
  case Tag::Keyword:
    k.first = v.as.spur;
    break;
  case Tag::Object:
    k.first = v.as.key.index;
    k.second = v.as.key.version;
    break;
  case Tag::NativeFn:
    k.first = v.as.native;
    break;
  }
  return k;
}

std::expected<void, CompileFailure> FunctionContext::patch_jump(std::uint32_t at) {
  // Checks only that the position exists and holds a valid opcode byte, then keeps that word's
  // opcode.
  if (at >= code.size() || !is_valid_opcode(code[at].op_byte())) {
    throw InternalError("patch_jump: no jump at that position");
  }
  // The offset is counted from the word after the jump: a jump at 3 with 7 words emitted gets 7 -
  // 3 - 1 = 3, and 3 + 1 + 3 lands on 7, the next word to be emitted. Since at is below the size,
  // the offset is never negative and only the upper bound needs a check.
  std::int64_t offset = static_cast<std::int64_t>(code.size()) - at - 1;
  if (offset > kMaxJumpOffset) return std::unexpected(jump_out_of_range());
  code[at] = Instruction::make_jump(code[at].op(), static_cast<std::int16_t>(offset));
  return {};
}

std::expected<void, CompileFailure> FunctionContext::emit_backward_jump(Opcode op,
                                                                        std::uint32_t target) {
  // Counted from the word after the one about to be emitted: with 10 words and target 2 the offset
  // is 2 - 11 = -9, and the jump at 10 reaches 10 + 1 - 9 = 2. Both bounds are checked because a
  // far target can exceed the negative limit.
  std::int64_t offset =
      static_cast<std::int64_t>(target) - (static_cast<std::int64_t>(code.size()) + 1);
  if (offset < kMinJumpOffset || offset > kMaxJumpOffset) {
    return std::unexpected(jump_out_of_range());
  }
  emit(Instruction::make_jump(op, static_cast<std::int16_t>(offset)));
  return {};
}

std::uint32_t FunctionContext::add_constant(const Value& v) {
  ConstantKey key = constant_key(v);
  const auto next = static_cast<std::uint32_t>(constants.size());
  // Most functions have a handful of constants: a scan of those costs less than a hash table
  // (a top-level `(+ 1 2)` would otherwise allocate one). The table takes over past that.
  if (next < kScannedConstants) {
    // Recomputes each stored constant's key on every call; that costs at most kScannedConstants
    // key builds.
    for (std::uint32_t i = 0; i < next; ++i) {
      if (constant_key(constants[i]) == key) return i;
    }
    constants.push_back(v);
    return next;
  }
  // The first call at or past the threshold fills the table with every constant so far. The scan
  // phase kept them distinct, so no try_emplace here is refused.
  if (constant_index.empty()) {
    for (std::uint32_t i = 0; i < next; ++i)
      constant_index.try_emplace(constant_key(constants[i]), i);
  }
  // An existing key keeps its index and the value is not appended; only a new key grows the
  // vector.
  auto [it, inserted] = constant_index.try_emplace(key, next);
  if (inserted) constants.push_back(v);
  return it->second;
}

std::expected<std::uint16_t, CompileFailure>
FunctionContext::add_constant_checked(const Value& v, const std::optional<SourceSpan>& span) {
  std::uint32_t index = add_constant(v);
  // By this point a new value has already been appended, so a refused constant still sits in the
  // table.
  if (index > kMaxU16Operand) return std::unexpected(CompileFailure::too_many_constants(span));
  return static_cast<std::uint16_t>(index);
}

std::expected<std::uint8_t, CompileFailure>
FunctionContext::declare_local(Spur symbol, const std::optional<SourceSpan>& span) {
  // Checked before the cast below so the slot number never wraps past the 8-bit operand.
  if (next_slot >= kMaxLocals) return std::unexpected(CompileFailure::too_many_locals(span));
  auto slot = static_cast<std::uint8_t>(next_slot);
  ++next_slot;
  // With no open scope the slot is still taken, but no name maps to it, so lookups cannot find it.
  if (!scopes.empty()) scopes.back().locals.push_back(Local{symbol, slot});
  return slot;
}

const Local* FunctionContext::peek_local(Spur symbol) const {
  // Searches the innermost scope first and, within a scope, the latest declaration first, so a
  // shadowing local wins over the older one of that name.
  for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
    for (auto local = scope->locals.rbegin(); local != scope->locals.rend(); ++local) {
      if (local->symbol == symbol) return &*local;
    }
  }
  return nullptr;
}

std::optional<std::uint8_t> FunctionContext::find_local(Spur symbol) const {
  const Local* local = peek_local(symbol);
  if (local == nullptr) return std::nullopt;
  // Allowed in a const method because lookups is mutable.
  ++local->lookups;
  return local->slot;
}

bool FunctionContext::resolve_clause_local(Spur symbol) const {
  // Visits scopes from the innermost down to clause_scope_floor inclusive; when the floor is at or
  // past the scope count the loop runs zero times and the answer is false.
  for (std::size_t i = scopes.size(); i-- > clause_scope_floor;) {
    for (const Local& local : scopes[i].locals) {
      if (local.symbol == symbol) return true;
    }
  }
  return false;
}

std::expected<std::uint8_t, CompileFailure> FunctionContext::add_upvalue(UpvalueDesc desc) {
  // Searched before the limit check, so a descriptor already listed is still found when the list
  // is full.
  for (std::size_t i = 0; i < upvalue_descs.size(); ++i) {
    if (upvalue_descs[i] == desc) return static_cast<std::uint8_t>(i);
  }
  if (upvalue_descs.size() >= kMaxUpvalues) return std::unexpected(too_many_upvalues());
  upvalue_descs.push_back(desc);
  return static_cast<std::uint8_t>(upvalue_descs.size() - 1);
}

Prototype FunctionContext::to_prototype() {
  Prototype p;
  p.code = std::move(code);
  p.code.shrink_to_fit();
  p.constants = std::move(constants);
  p.constants.shrink_to_fit();
  p.spans = std::move(spans);
  p.spans.shrink_to_fit();
  p.written_names = std::move(written_names);
  p.upvalue_descs = std::move(upvalue_descs);
  p.name = name;
  p.arity = arity;
  p.is_variadic = is_variadic ? 1 : 0;
  p.upvalue_count = static_cast<std::uint8_t>(p.upvalue_descs.size());
  // next_slot can shrink when a match clause hands slots back, so the frame size takes the larger
  // of it and peak_slot.
  p.local_count = static_cast<std::uint16_t>(std::max(next_slot, peak_slot));
  return p;
}

CompileFailure too_many_upvalues() {
  return CompileFailure::syntax("too many upvalues", std::nullopt);
}

} // namespace quorvex
