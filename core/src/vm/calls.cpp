// Calls: closure calls with clause selection and parameter matching, calls of keywords, vectors,
// sets, maps and native functions, returns, nested runs, and the entry of native code.
//
// Rooting. A closure call keeps everything it works on on the value stack: the arguments stay
// where the caller put them, the prepared locals of a clause attempt are pushed above them, and
// every object made while matching (a rest list, the one-character strings of a string matched
// against a sequence pattern) is pushed above those until it is bound or dropped. The collector
// therefore sees all of them as roots, and the call needs no side table. The closure being called
// was popped by the caller; the slow path keeps it in a RootScope.
#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "builtins/builtin_info.hpp"
#include "util/depth_guard.hpp"
#include "util/utf8.hpp"
#include "value/equality.hpp"
#include "value/keys.hpp"
#include "value/strings.hpp"
#include "vm/calls.hpp"
#include "vm/effects.hpp"
#include "vm/natives/builtin_table.hpp"
#include "vm/natives/support.hpp"

namespace quorvex {
using machine::run_state;
} // namespace quorvex

namespace quorvex::machine {

namespace {

const std::vector<Value>& body_constants(const Vm& vm, std::uint32_t proto) {
  return prototype_home(vm, proto).prototypes[proto].constants;
}

const Value& pattern_constant(const std::vector<Value>& constants, std::uint32_t index) {
  if (index >= constants.size()) internal_error("pattern constant outside the constant table");
  return constants[index];
}

const Value& prototype_constant(const Vm& vm, std::uint32_t proto, std::uint32_t index) {
  return pattern_constant(body_constants(vm, proto), index);
}

// Starts the selected clause body whose K prepared locals are at stack[prep ..]: a new frame at
// `base`, or the reused top frame for a tail call.
std::expected<void, VmError> start_body(Vm& vm, HeapKey closure, std::uint32_t base,
                                        std::uint32_t argc, CallSite site, std::uint32_t body,
                                        std::uint32_t prep, std::uint32_t k) {
  ValueStack& st = vm.stack;
  if (site == CallSite::CompiledTail) {
    if (vm.frames.empty()) return std::unexpected(VmError::stack_underflow());
    drop_handlers_of_top_frame(vm);
    CallFrame& top = vm.frames.back();
    const std::uint32_t to = top.base;
    for (std::uint32_t i = 0; i < k; ++i)
      st[to + i] = st[prep + i];
    st.truncate(to + k);
    top.prototype = body;
    top.ip = 0;
    top.closure = closure;
    top.arg_count = static_cast<std::uint8_t>(argc);
    return {};
  }
  for (std::uint32_t i = 0; i < k; ++i)
    st[base + i] = st[prep + i];
  st.truncate(base + k);
  CallFrame frame;
  frame.base = base;
  frame.prototype = body;
  frame.closure = closure;
  frame.arg_count = static_cast<std::uint8_t>(argc);
  return push_frame(vm, frame);
}

std::expected<bool, VmError> match_pattern(Vm& vm, std::uint32_t body, const Pattern& pattern,
                                           Value value, std::uint32_t prep, std::uint32_t k);

void bind_slot(Vm& vm, std::uint32_t prep, std::uint32_t k, std::uint32_t slot, Value v) {
  if (slot < k) vm.stack[prep + slot] = v;
}

// match_pattern for a part of a pattern: a name or `_`, most parts, binds without a step down
// (and its depth guard).
std::expected<bool, VmError> match_part(Vm& vm, std::uint32_t body, const Pattern& pattern,
                                        Value value, std::uint32_t prep, std::uint32_t k) {
  if (pattern.kind == Pattern::Kind::Bind) {
    bind_slot(vm, prep, k, pattern.slot, value);
    return true;
  }
  if (pattern.kind == Pattern::Kind::Wildcard) return true;
  return match_pattern(vm, body, pattern, value, prep, k);
}

std::expected<bool, VmError> match_seq(Vm& vm, std::uint32_t body, const Pattern& pattern,
                                       Value value, std::uint32_t prep, std::uint32_t k) {
  ValueStack& st = vm.stack;
  if (value.tag == Tag::Nil) return false;
  const std::size_t mark = st.size();
  const std::size_t m = pattern.elements.size();
  const bool has_rest = pattern.rest != nullptr;
  // Elements come either from the sequence itself, read afresh for each one (matching the one
  // before may have allocated and moved the slot table; `value` keeps the object alive) or, for a
  // string, from one-character strings pushed on the stack from `mark` on.
  bool from_string = false;
  std::size_t n = 0;
  if (const SeqObject* seq = heap_get_as<SeqObject>(vm.heap, value)) {
    n = seq->items.size();
  } else if (const StringObject* str = heap_get_as<StringObject>(vm.heap, value)) {
    // A string of the wrong length is refused before any character of it is made: a long text
    // tried against a short pattern would otherwise cost an object per character.
    n = str->text.scalar_count();
    if ((!has_rest && n != m) || (has_rest && n < m)) return false;
    std::string text(str->text.view());
    from_string = true;
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t len = utf8_decode(text, pos).length;
      Guarded<Value> ch = alloc_string_from_slice(vm.heap, text.data() + pos, len);
      if (!ch) {
        st.truncate(mark);
        return std::unexpected(to_vm_error(ch.error()));
      }
      st.push_back(*ch);
      pos += len;
    }
  } else {
    return std::unexpected(VmError::type_error("expected sequential"));
  }
  if ((!has_rest && n != m) || (has_rest && n < m)) {
    st.truncate(mark);
    return false;
  }
  for (std::size_t i = 0; i < m; ++i) {
    const Value element =
        from_string ? st[mark + i] : heap_get_as<SeqObject>(vm.heap, value)->items[i];
    std::expected<bool, VmError> r = match_part(vm, body, pattern.elements[i], element, prep, k);
    if (!r || !*r) {
      st.truncate(mark);
      return r;
    }
  }
  if (has_rest) {
    Value rest;
    if (from_string) {
      std::expected<Value, VmError> list = make_rest_list(vm, static_cast<std::uint32_t>(mark + m),
                                                          static_cast<std::uint32_t>(n - m));
      if (!list) {
        st.truncate(mark);
        return std::unexpected(std::move(list.error()));
      }
      rest = *list;
    } else {
      // The elements are held by `value`, which the caller keeps rooted.
      ValueVector tail = heap_get_as<SeqObject>(vm.heap, value)->items.slice(m, n);
      rest = Value::object(heap_alloc(vm.heap, HeapObject(SeqObject{std::move(tail), false})));
    }
    st.push_back(rest);
    std::expected<bool, VmError> r = match_pattern(vm, body, *pattern.rest, rest, prep, k);
    if (!r || !*r) {
      st.truncate(mark);
      return r;
    }
  }
  if (pattern.has_as) bind_slot(vm, prep, k, pattern.as_slot, value);
  st.truncate(mark);
  return true;
}

std::expected<bool, VmError> match_map(Vm& vm, std::uint32_t body, const Pattern& pattern,
                                       Value value, std::uint32_t prep, std::uint32_t k) {
  if (value.tag == Tag::Nil) return false;
  const MapObject* obj = heap_get_as<MapObject>(vm.heap, value);
  if (obj == nullptr) return std::unexpected(VmError::type_error("expected map"));
  ValueMap map = obj->map; // a copy: the slot table may move while sub-patterns allocate
  for (const MapPatternEntry& entry : pattern.entries) {
    Value key = prototype_constant(vm, body, entry.key);
    Guarded<std::optional<Value>> found = map_lookup_value(vm.heap, map, key);
    if (!found) return std::unexpected(to_vm_error(found.error()));
    Value v;
    if (*found && (*found)->tag != Tag::Nil) {
      v = **found;
    } else {
      for (const MapPatternDefault& d : pattern.defaults) {
        if (d.key == entry.key) {
          v = prototype_constant(vm, body, d.value);
          break;
        }
      }
    }
    // `{:keys [a b]}` binds names only, and a name always matches: no walk into it.
    if (entry.pattern.kind == Pattern::Kind::Bind) {
      bind_slot(vm, prep, k, entry.pattern.slot, v);
      continue;
    }
    std::expected<bool, VmError> r = match_pattern(vm, body, entry.pattern, v, prep, k);
    if (!r || !*r) return r;
  }
  if (pattern.has_as) bind_slot(vm, prep, k, pattern.as_slot, value);
  return true;
}

std::expected<bool, VmError> match_variant(Vm& vm, std::uint32_t body, const Pattern& pattern,
                                           Value value, std::uint32_t prep, std::uint32_t k) {
  const Variant* var = heap_get_as<Variant>(vm.heap, value);
  if (var == nullptr) return false;
  if (var->tag.word != VariantTag::make(pattern.type_id, pattern.variant_index).word) return false;
  if (var->fields.size() != pattern.elements.size()) return false;
  for (std::size_t i = 0; i < pattern.elements.size(); ++i) {
    // Read afresh: matching the previous field may have allocated and moved the slot table.
    Value field = heap_get_as<Variant>(vm.heap, value)->fields[i];
    std::expected<bool, VmError> r = match_part(vm, body, pattern.elements[i], field, prep, k);
    if (!r || !*r) return r;
  }
  return true;
}

// Matches `value` (kept rooted by the caller) against the pattern, writing bound values into the
// K prepared locals at stack[prep ..].
std::expected<bool, VmError> match_pattern(Vm& vm, std::uint32_t body, const Pattern& pattern,
                                           Value value, std::uint32_t prep, std::uint32_t k) {
  // A name, a wildcard or a literal ends the walk (equality guards its own recursion): only the
  // kinds that match their parts count a level.
  switch (pattern.kind) {
  case Pattern::Kind::Bind:
    bind_slot(vm, prep, k, pattern.slot, value);
    return true;
  case Pattern::Kind::Wildcard:
    return true;
  case Pattern::Kind::Literal: {
    Guarded<bool> eq = values_equal(vm.heap, value, prototype_constant(vm, body, pattern.constant));
    if (!eq) return std::unexpected(to_vm_error(eq.error()));
    return *eq;
  }
  default:
    break;
  }
  DepthGuard guard;
  if (!guard) return std::unexpected(VmError::stack_overflow());
  switch (pattern.kind) {
  case Pattern::Kind::Bind:
  case Pattern::Kind::Wildcard:
  case Pattern::Kind::Literal:
    break;
  case Pattern::Kind::Seq:
    return match_seq(vm, body, pattern, value, prep, k);
  case Pattern::Kind::Map:
    return match_map(vm, body, pattern, value, prep, k);
  case Pattern::Kind::Variant:
    return match_variant(vm, body, pattern, value, prep, k);
  }
  internal_error("unknown pattern kind");
}

// Matches the clause's patterns against the argc arguments at stack[args_at ..].
std::expected<bool, VmError> bind_clause_params(Vm& vm, const FunctionClause& clause,
                                                std::uint32_t args_at, std::uint32_t argc,
                                                std::uint32_t prep, std::uint32_t k) {
  const std::uint32_t body = clause.body_prototype;
  const std::size_t fixed =
      clause.is_variadic ? clause.patterns.size() - 1 : clause.patterns.size();
  for (std::size_t i = 0; i < fixed; ++i) {
    if (i >= argc) internal_error("more parameter patterns than arguments");
    Value arg = vm.stack[args_at + i];
    std::expected<bool, VmError> r = match_part(vm, body, clause.patterns[i], arg, prep, k);
    if (!r || !*r) return r;
  }
  if (clause.is_variadic && !clause.patterns.empty()) {
    std::expected<Value, VmError> rest =
        make_rest_list(vm, args_at + clause.arity, argc - clause.arity);
    if (!rest) return std::unexpected(std::move(rest.error()));
    const std::size_t mark = vm.stack.size();
    vm.stack.push_back(*rest);
    std::expected<bool, VmError> r =
        match_pattern(vm, body, clause.patterns.back(), *rest, prep, k);
    vm.stack.truncate(mark);
    return r;
  }
  return true;
}

// The in-place matcher: the parts of a clause's patterns that need neither an allocation nor an
// error, walked to a bounded depth. It reads the arguments where they lie and writes the bound
// values into prepared locals; nothing it does can move the stack or the slot table, and every
// value it binds is an argument or held by one. Whatever it cannot settle (a string or a
// non-sequence against a vector pattern, a rest part, a failed equality, a deep pattern) it
// leaves to match_pattern, which then answers from the start as it always did.
enum class QuickMatch : std::uint8_t { Matched, NoMatch, General };

constexpr int kQuickMatchDepth = 4;

// Where a clause's matches bind: its body's k prepared locals.
struct QuickTarget {
  const Vm& vm;
  std::uint32_t body;
  Value* locals;
  std::uint32_t k;

  void bind(std::uint8_t slot, const Value& v) const {
    if (slot < k) locals[slot] = v;
  }
};

// heap_get_as, inline: the matcher's one look at each object.
template <class T>
[[gnu::always_inline]] inline const T* quick_object(const Heap& h, const Value& v) {
  if (v.tag != Tag::Object) return nullptr;
  const HeapSlot* s = live_slot(h, v.as.key);
  return s != nullptr ? s->entry.object.get_if<T>() : nullptr;
}

QuickMatch quick_seq(const QuickTarget& t, const Pattern& pattern, const Value& value, int depth);
QuickMatch quick_map(const QuickTarget& t, const Pattern& pattern, const Value& value, int depth);
QuickMatch quick_variant(const QuickTarget& t, const Pattern& pattern, const Value& value,
                         int depth);
QuickMatch quick_literal(const QuickTarget& t, const Pattern& pattern, const Value& value);

// A part of a pattern at `depth`: a name or `_`, most parts, binds at once.
[[gnu::always_inline]] inline QuickMatch quick_part(const QuickTarget& t, const Pattern& part,
                                                    const Value& value, int depth) {
  switch (part.kind) {
  case Pattern::Kind::Bind:
    t.bind(part.slot, value);
    return QuickMatch::Matched;
  case Pattern::Kind::Wildcard:
    return QuickMatch::Matched;
  case Pattern::Kind::Literal:
    return quick_literal(t, part, value);
  default:
    break;
  }
  if (depth == kQuickMatchDepth) return QuickMatch::General;
  switch (part.kind) {
  case Pattern::Kind::Seq:
    return quick_seq(t, part, value, depth + 1);
  case Pattern::Kind::Map:
    return quick_map(t, part, value, depth + 1);
  case Pattern::Kind::Variant:
    return quick_variant(t, part, value, depth + 1);
  default:
    internal_error("unknown pattern kind");
  }
}

QuickMatch quick_literal(const QuickTarget& t, const Pattern& pattern, const Value& value) {
  const Value& constant = prototype_constant(t.vm, t.body, pattern.constant);
  Guarded<bool> eq = values_equal(t.vm.heap, value, constant);
  if (!eq) return QuickMatch::General;
  return *eq ? QuickMatch::Matched : QuickMatch::NoMatch;
}

QuickMatch quick_seq(const QuickTarget& t, const Pattern& pattern, const Value& value, int depth) {
  if (value.tag == Tag::Nil) return QuickMatch::NoMatch;
  const SeqObject* seq = quick_object<SeqObject>(t.vm.heap, value);
  if (seq == nullptr || pattern.rest != nullptr) return QuickMatch::General;
  const std::size_t m = pattern.elements.size();
  if (seq->items.size() != m) return QuickMatch::NoMatch;
  const Pattern* parts = pattern.elements.data();
  if (const Value* items = seq->items.contiguous()) [[likely]] {
    for (std::size_t i = 0; i < m; ++i) {
      const QuickMatch r = quick_part(t, parts[i], items[i], depth);
      if (r != QuickMatch::Matched) return r;
    }
  } else {
    for (std::size_t i = 0; i < m; ++i) {
      const QuickMatch r = quick_part(t, parts[i], seq->items[i], depth);
      if (r != QuickMatch::Matched) return r;
    }
  }
  if (pattern.has_as) t.bind(pattern.as_slot, value);
  return QuickMatch::Matched;
}

QuickMatch quick_map(const QuickTarget& t, const Pattern& pattern, const Value& value, int depth) {
  if (value.tag == Tag::Nil) return QuickMatch::NoMatch;
  const MapObject* obj = quick_object<MapObject>(t.vm.heap, value);
  if (obj == nullptr) return QuickMatch::General;
  // Found once for every key of the pattern: a quick match makes no code, so the table stays.
  const std::vector<Value>& constants = body_constants(t.vm, t.body);
  for (const MapPatternEntry& entry : pattern.entries) {
    const Value& key = pattern_constant(constants, entry.key);
    std::optional<Value> found;
    if (key.tag != Tag::Object) [[likely]] {
      if (const Value* v = obj->map.find(key, t.vm.flat_hints[key])) found = *v;
    } else {
      Guarded<std::optional<Value>> looked = map_lookup_object_key(t.vm.heap, obj->map, key);
      if (!looked) return QuickMatch::General;
      found = *looked;
    }
    Value v;
    if (found && found->tag != Tag::Nil) {
      v = *found;
    } else {
      for (const MapPatternDefault& d : pattern.defaults) {
        if (d.key == entry.key) {
          v = pattern_constant(constants, d.value);
          break;
        }
      }
    }
    const QuickMatch r = quick_part(t, entry.pattern, v, depth);
    if (r != QuickMatch::Matched) return r;
  }
  if (pattern.has_as) t.bind(pattern.as_slot, value);
  return QuickMatch::Matched;
}

QuickMatch quick_variant(const QuickTarget& t, const Pattern& pattern, const Value& value,
                         int depth) {
  const Variant* var = quick_object<Variant>(t.vm.heap, value);
  if (var == nullptr ||
      var->tag.word != VariantTag::make(pattern.type_id, pattern.variant_index).word ||
      var->fields.size() != pattern.elements.size()) {
    return QuickMatch::NoMatch;
  }
  for (std::size_t i = 0; i < pattern.elements.size(); ++i) {
    const QuickMatch r = quick_part(t, pattern.elements[i], var->fields[i], depth);
    if (r != QuickMatch::Matched) return r;
  }
  return QuickMatch::Matched;
}

// The fixed parameters of a clause matched in place: bound values go to locals[0 .. k), filled
// with nil first.
QuickMatch bind_in_place(const Vm& vm, const FunctionClause& clause, const Value* args,
                         std::uint32_t argc, Value* locals, std::uint32_t k) {
  for (std::uint32_t i = 0; i < k; ++i)
    locals[i] = Value::nil();
  const std::size_t count = clause.patterns.size();
  if (count == 0) {
    // A plain clause's arguments are its first locals as they stand.
    for (std::uint32_t i = 0; i < std::min(argc, k); ++i)
      locals[i] = args[i];
    return QuickMatch::Matched;
  }
  const std::size_t fixed = clause.is_variadic ? count - 1 : count;
  if (fixed > argc) internal_error("more parameter patterns than arguments");
  const Pattern* patterns = clause.patterns.data();
  const QuickTarget target{vm, clause.body_prototype, locals, k};
  for (std::size_t i = 0; i < fixed; ++i) {
    const QuickMatch r = quick_part(target, patterns[i], args[i], 0);
    if (r != QuickMatch::Matched) return r;
  }
  return QuickMatch::Matched;
}

} // namespace

const FunctionClause* select_in_place(const Vm& vm, std::span<const FunctionClause> clauses,
                                      const Value* args, std::uint32_t argc, Value* locals,
                                      const Value* limit, bool rest_allowed) {
  const std::vector<RunState::PrototypeView>& views = run_state(vm).prototype_views;
  for (const FunctionClause& clause : clauses) {
    if (!arity_fits(clause, argc)) continue;
    if (clause.has_guard) return nullptr;
    if (clause.is_variadic) {
      if (!rest_allowed || clause.patterns.empty()) return nullptr;
      const Pattern::Kind rest = clause.patterns.back().kind;
      if (rest != Pattern::Kind::Bind && rest != Pattern::Kind::Wildcard) return nullptr;
    }
    if (clause.body_prototype >= views.size()) return nullptr;
    const std::uint32_t k = views[clause.body_prototype].local_count;
    if (limit - locals < static_cast<std::ptrdiff_t>(k)) return nullptr;
    const QuickMatch r = bind_in_place(vm, clause, args, argc, locals, k);
    if (r == QuickMatch::NoMatch) continue;
    return r == QuickMatch::Matched ? &clause : nullptr;
  }
  return nullptr;
}

namespace {

// Clause selection without a root scope, a share of the record or a retry, where select_in_place
// settles it. Answers false, having changed nothing the general selection sees, where it does
// not: that selection then starts over. Otherwise the call is made (true), or has failed, as the
// general selection would.
std::expected<bool, VmError> enter_quickly(Vm& vm, HeapKey closure, std::uint32_t base,
                                           std::uint32_t argc, CallSite site) {
  const Closure* clo = live_closure(vm.heap, closure);
  if (clo == nullptr) return false;
  ValueStack& st = vm.stack;
  const std::uint32_t args_end = base + argc;
  st.truncate(args_end);
  // The record lives as long as the closure, which the calls below root when they may collect.
  const FunctionClause* clause = select_in_place(vm, clo->function.clauses(), &st[base], argc,
                                                 st.top(), st.end(), true);
  if (clause == nullptr) return false;
  const std::uint32_t body = clause->body_prototype;
  const std::uint32_t k = run_state(vm).prototype_views[body].local_count;
  st.set_top(st.top() + k);
  if (clause->is_variadic && clause->patterns.back().kind == Pattern::Kind::Bind &&
      clause->patterns.back().slot < k) {
    RootScope roots(vm.heap);
    roots.add(closure);
    std::expected<Value, VmError> list =
        make_rest_list(vm, base + clause->arity, argc - clause->arity);
    if (!list) {
      st.truncate(base);
      return std::unexpected(std::move(list.error()));
    }
    st[args_end + clause->patterns.back().slot] = *list;
  }
  std::expected<void, VmError> started =
      start_body(vm, closure, base, argc, site, body, args_end, k);
  if (!started) return std::unexpected(std::move(started.error()));
  return true;
}

std::string wrong_arguments_text(std::span<const FunctionClause> clauses, std::uint32_t argc) {
  std::string text = "Wrong number of arguments (" + std::to_string(argc) + "), function expects [";
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(clauses[i].arity);
    if (clauses[i].is_variadic) text += "+";
  }
  text += "]";
  return text;
}

} // namespace

void grow_stacks_for_call(Vm& vm, std::size_t values, std::size_t frames, HeapKey closure,
                          std::uint32_t pinned, std::span<const Value> held) {
  auto grow = [&] {
    vm.stack.reserve_extra(values);
    FrameStack& fs = vm.frames;
    if (fs.capacity() - fs.size() < frames)
      fs.reserve(std::max(fs.size() + frames, fs.capacity() < 32 ? 64 : fs.capacity() * 2));
  };
  try {
    grow();
    return;
  } catch (const std::bad_alloc&) {
    if (!collection_allowed(vm.heap)) throw;
  }
  RootScope roots(vm.heap);
  if (closure.version != 0) roots.add(closure);
  roots.add(held);
  std::optional<PrototypePin> pin;
  if (pinned != kNoPin) pin.emplace(vm, pinned);
  heap_collect_now(vm.heap);
  grow();
}

std::expected<void, VmError> enter_closure_slow(Vm& vm, HeapKey closure, std::uint32_t base,
                                                std::uint32_t argc, CallSite site) {
  {
    std::expected<bool, VmError> quick = enter_quickly(vm, closure, base, argc, site);
    if (!quick) return std::unexpected(std::move(quick.error()));
    if (*quick) return {};
  }
  ValueStack& st = vm.stack;
  RootScope roots(vm.heap);
  roots.add(closure);
  // A share of the record keeps the clauses alive and in place whatever the heap does meanwhile.
  FunctionRef function = heap_get_as<Closure>(vm.heap, closure)->function;
  std::span<const FunctionClause> clauses = function.clauses();
  const std::uint32_t args_end = base + argc;
  bool arity_existed = false;

  for (const FunctionClause& clause : clauses) {
    if (!arity_fits(clause, argc)) continue;
    arity_existed = true;
    const std::uint32_t body = clause.body_prototype;
    const std::uint32_t k = local_count_of(vm, body);
    st.truncate(args_end);
    const auto prep = static_cast<std::uint32_t>(st.size());
    make_call_room(vm, k, false, closure);
    st.push_nils(k);

    if (!clause.patterns.empty() && !is_direct_form(clause)) {
      // A match writes only the prepared locals and what it pushes above them, and the values it
      // works from are on the stack: one that finds no memory is made again after a collection.
      std::expected<bool, VmError> matched = retry_after_collection(vm.heap, [&] {
        st.truncate(prep + k);
        return bind_clause_params(vm, clause, base, argc, prep, k);
      });
      if (!matched) {
        st.truncate(base);
        return std::unexpected(std::move(matched.error()));
      }
      if (!*matched) continue;
    } else if (!clause.is_variadic) {
      for (std::uint32_t i = 0; i < std::min(argc, k); ++i)
        st[prep + i] = st[base + i];
    } else {
      const std::uint32_t fixed = std::min<std::uint32_t>(clause.arity, k);
      for (std::uint32_t i = 0; i < fixed; ++i)
        st[prep + i] = st[base + i];
      if (clause.arity < k) {
        std::expected<Value, VmError> rest =
            make_rest_list(vm, base + clause.arity, argc - clause.arity);
        if (!rest) {
          st.truncate(base);
          return std::unexpected(std::move(rest.error()));
        }
        st[prep + clause.arity] = *rest;
      }
    }

    if (clause.has_guard) {
      std::expected<Value, VmError> verdict =
          run_nested(vm, clause.guard_prototype, closure, prep, k);
      if (!verdict) {
        st.truncate(base);
        VmError& e = verdict.error();
        // The guard's run is gone, but a compiled call that ran it is whole: its loop offers the
        // error at the call, and a resumption gives the call its value. A perform carried out of
        // the guard still cannot be resumed (its continuation would return into the guard), nor
        // can anything that ends a native's call.
        if (site != CallSite::Native && !run_state(vm).unwind_past_native &&
            !carries_pending_perform(vm, e))
          e.crossed_native = false;
        return std::unexpected(std::move(e));
      }
      if (!is_truthy(*verdict)) continue;
    }
    return start_body(vm, closure, base, argc, site, body, prep, k);
  }

  st.truncate(base);
  if (arity_existed) return std::unexpected(VmError::no_matching_clause());
  if (site == CallSite::Native || site == CallSite::Walk) {
    std::uint8_t expected = 0;
    if (!clauses.empty()) {
      expected = std::min_element(clauses.begin(), clauses.end(), [](const auto& x, const auto& y) {
                   return x.arity < y.arity;
                 })->arity;
    }
    return std::unexpected(VmError::arity(expected, argc));
  }
  return std::unexpected(VmError::value_error(wrong_arguments_text(clauses, argc)));
}

namespace {

// A copy of native arguments off the stack: small calls need no allocation.
class ArgBuffer {
public:
  explicit ArgBuffer(std::size_t n) : n_(n) {
    if (n > kInline) big_.resize(n);
  }
  Value* data() { return n_ > kInline ? big_.data() : small_; }
  std::span<const Value> span() { return {data(), n_}; }

private:
  static constexpr std::size_t kInline = 16;
  // Left uninitialised: the caller copies into every slot it uses, and clearing all sixteen on
  // each call of a native function cost more than most builtins' own work.
  union {
    Value small_[kInline];
  };
  std::vector<Value> big_;
  std::size_t n_;
};

} // namespace

VmError frame_limit_error(Vm& vm) {
  // The frame limit ends the run: nothing offers this error to the program.
  run_state(vm).run_aborting = true;
  return VmError::stack_overflow();
}

std::expected<void, VmError> call_closure(Vm& vm, HeapKey closure, std::span<const Value> args) {
  ValueStack& st = vm.stack;
  const auto base = static_cast<std::uint32_t>(st.size());
  if (heap_get_as<Closure>(vm.heap, closure) == nullptr) {
    return std::unexpected(VmError::not_callable());
  }
  // Arguments handed in from the stack itself would move when it grows: they are read by
  // position once it has.
  const auto at = reinterpret_cast<std::uintptr_t>(args.data());
  const auto lo = reinterpret_cast<std::uintptr_t>(st.data());
  const bool on_stack = !args.empty() && at >= lo && at < lo + st.capacity() * sizeof(Value);
  const std::size_t from = on_stack ? static_cast<std::size_t>(args.data() - st.data()) : 0;
  // The callee and the arguments may be held by nothing but the native calling back.
  if (st.capacity() - st.size() < args.size()) [[unlikely]]
    grow_stacks_for_call(vm, args.size(), 0, closure, kNoPin, args);
  if (on_stack) {
    for (std::size_t i = 0; i < args.size(); ++i)
      st.push_back(st[from + i]);
  } else {
    for (const Value& v : args)
      st.push_back(v);
  }
  std::expected<void, VmError> r =
      enter_closure(vm, closure, base, static_cast<std::uint32_t>(args.size()), CallSite::Native);
  if (!r) st.truncate(base);
  return r;
}

std::expected<Value, VmError> run_nested(Vm& vm, std::uint32_t prototype, HeapKey closure,
                                         std::uint32_t args_at, std::uint32_t count) {
  DepthGuard guard;
  if (!guard) {
    run_state(vm).run_aborting = true;
    return std::unexpected(VmError::stack_overflow());
  }
  ValueStack& st = vm.stack;
  const auto s0 = static_cast<std::uint32_t>(st.size());
  const auto f0 = static_cast<std::uint32_t>(vm.frames.size());
  const auto h0 = static_cast<std::uint32_t>(vm.handlers.size());
  // A guard may declare more locals than the clause body it guards: give it all it needs.
  const std::uint32_t slots = std::max(count, local_count_of(vm, prototype));
  make_call_room(vm, slots, false, closure);
  for (std::uint32_t i = 0; i < count; ++i) {
    Value v = st[args_at + i];
    st.push_back(v);
  }
  st.push_nils(slots - count);
  CallFrame frame;
  frame.base = s0;
  frame.prototype = prototype;
  frame.closure = closure;
  std::expected<Value, VmError> r;
  if (std::expected<void, VmError> pushed = push_frame(vm, frame); !pushed) {
    r = std::unexpected(std::move(pushed.error()));
  } else {
    r = execute(vm, RunRecord{RunKind::Guard, f0, s0, h0});
  }
  if (!r && !run_state(vm).unwind_past_native) {
    cut_stacks(vm, s0, f0, h0);
    r.error().crossed_native = true;
  }
  return r;
}

namespace {

[[gnu::always_inline]] inline std::expected<Value, VmError>
make_rest_list_once(Vm& vm, std::uint32_t from, std::uint32_t count) {
  SeqObject seq;
  // `apply` can hand a function millions of rest arguments: their list is then built a chunk at
  // a time, with a poll between chunks.
  constexpr std::uint32_t kRestChunk = std::uint32_t{1} << 16;
  if (count <= kRestChunk) [[likely]] {
    seq.items = ValueVector::from_range(vm.stack.data() + from, vm.stack.data() + from + count);
  } else {
    for (std::uint32_t done = 0; done < count; ++done) {
      if (done % kRestChunk == 0 && done != 0) {
        run_state(vm).interrupt_countdown = 1;
        if (std::optional<VmError> stop = count_native_step(vm)) {
          return std::unexpected(std::move(*stop));
        }
      }
      seq.items.push_back_mut(vm.stack[from + done]);
    }
  }
  seq.is_vector = false;
  // The values are still on the stack, and the pending object's references are roots as well.
  return Value::object(heap_alloc(vm.heap, HeapObject(std::move(seq))));
}

} // namespace

std::expected<Value, VmError> make_rest_list(Vm& vm, std::uint32_t from, std::uint32_t count) {
  // The values stay on the stack whatever happens: a list that finds no memory is made again
  // once the garbage is gone.
  return retry_after_collection(vm.heap, [&] { return make_rest_list_once(vm, from, count); });
}

void drop_handlers_of_top_frame(Vm& vm) {
  const std::size_t depth = vm.frames.size();
  std::erase_if(vm.handlers, [depth](const HandlerEntry& e) { return e.frame_count >= depth; });
}

bool return_from_frame_slow(Vm& vm, Value result) {
  if (vm.frames.back().kind == FrameKind::InPlace) return leave_in_place(vm, result);
  if (vm.frames.back().kind == FrameKind::AbortOnly) {
    const CallFrame frame = vm.frames.back();
    vm.frames.pop_back();
    std::optional<std::size_t> entry;
    if (frame.handler_index < vm.handlers.size()) entry = frame.handler_index;
    return return_from_clause(vm, frame.abort_to, result, entry);
  }
  // A generator's clause returning into the resumption of an outer one, once per yield.
  if (return_into_resumption(vm, result)) return false;
  return return_from_other_frame(vm, result);
}

bool return_from_other_frame(Vm& vm, Value result) {
  ValueStack& st = vm.stack;
  const CallFrame frame = vm.frames.back();
  vm.frames.pop_back();
  if (frame.has_handler_index() && frame.handler_index < vm.handlers.size()) {
    vm.handlers[frame.handler_index].active = 1;
  }
  if (frame.abort_to.present()) {
    const bool finished = return_from_clause(vm, frame.abort_to, result);
    // The clause's code was the continuation's only holder, and a collection would find it
    // garbage only after a thousand more like it.
    if (frame.prototype < vm.prototypes.size() &&
        vm.prototypes[frame.prototype].only_calls_continuation != 0)
      discard_continuation(vm, frame.abort_to.continuation);
    return finished;
  }
  st.truncate(frame.base);
  if (vm.frames.empty()) return true;
  st.push_back(result);
  return false;
}

Value keyword_lookup(const Vm& vm, Spur keyword, const Value& target, const Value& fallback) {
  if (target.tag != Tag::Object) return fallback;
  const HeapObject* obj = heap_get(vm.heap, target.as.key);
  if (obj == nullptr) return fallback;
  // Records are maps far more often than variants.
  if (const MapObject* map = obj->get_if<MapObject>()) [[likely]] {
    const Value k = Value::keyword(keyword);
    const Value* found = map->map.find(k, vm.flat_hints[k]);
    return found != nullptr ? *found : fallback;
  }
  if (const Variant* variant = obj->get_if<Variant>()) {
    std::optional<FieldRef> field = variant_get_field(vm.types, *variant, keyword);
    return field ? field->value : fallback;
  }
  return fallback;
}

std::uint16_t builtin_conj_row() {
  static const std::uint16_t row = [] {
    std::optional<std::uint16_t> found = find_builtin_index("conj");
    if (!found) internal_error("builtin table has no conj");
    return *found;
  }();
  return row;
}

namespace {

// Whether a native call that ran out of memory may run again: nothing it did shows (no run of
// the language started, no host function called, no atom written, no text written out, no
// effect made), the value stack is as it found it (a native pushes there before it pushes a
// frame), and a collection may run here. Taken before every native call, so it holds no more
// than it needs.
class RerunCheck {
public:
  explicit RerunCheck(Vm& vm)
      : effects_(vm.native_effects), runs_(run_state(vm).next_run_id), top_(vm.stack.top()) {}

  bool may_rerun(Vm& vm) const {
    const RunState& state = run_state(vm);
    // The top moves with any push, and with a buffer that grew: either way, no second run.
    return collection_allowed(vm.heap) && vm.native_effects == effects_ &&
           state.next_run_id == runs_ && vm.stack.top() == top_ && !state.walk_started &&
           !state.unwind_past_native && !vm.walk_stop_error;
  }

private:
  std::uint64_t effects_;
  std::uint64_t runs_;
  const Value* top_;
};

// Runs `call`, a native call whose arguments are off the stack, from where collection is allowed
// once it has returned. An allocation that fails inside it is answered with a full collection and
// a second run, when the first changed nothing that shows: inside a native nothing collects, so
// a builtin that builds something large fails for the garbage the program dropped before calling
// it. A second failure ends the operation as before.
template <class Call>
[[gnu::always_inline]] inline NativeResult
call_collecting_on_failure(Vm& vm, const Value* args, std::size_t argc, Call&& call) {
  const RerunCheck check(vm);
  try {
    return call();
  } catch (const std::bad_alloc&) {
    if (!check.may_rerun(vm)) throw;
  }
  heap_collect_holding(vm.heap, std::span<const Value>(args, argc));
  return call();
}

// Pushes a native's result; a stack that cannot grow is answered with a full collection, the
// result rooted, and a second try.
[[gnu::always_inline]] inline void push_result(Vm& vm, const Value& result) {
  retry_holding(vm.heap, std::span<const Value>(&result, 1), [&] { vm.stack.push_back(result); });
}

} // namespace

std::expected<void, VmError> call_native_from_stack(Vm& vm, std::uint16_t index,
                                                    std::uint32_t argc) {
  ValueStack& st = vm.stack;
  if (st.size() < argc) {
    st.clear();
    return std::unexpected(VmError::stack_underflow());
  }
  // `conj` of one element onto a vector is how a loop builds a vector. It runs here without the
  // argument copy, root scope and dispatch of a native call: its two arguments stay on the stack,
  // rooted, until the new vector replaces them, and it calls nothing back. The allocation tests
  // for a collection as every allocation outside a native does.
  if (argc == 2 && index == builtin_conj_row() && index < vm.natives.size()) {
    const std::size_t n = st.size();
    if (std::optional<Value> r = conj_onto_vector(vm.heap, st[n - 2], st[n - 1])) {
      st.truncate(n - 2);
      st.push_back(*r);
      return {};
    }
  }
  ArgBuffer args(argc);
  const std::size_t from = st.size() - argc;
  std::copy(st.data() + from, st.data() + from + argc, args.data());
  st.truncate(from);
  NativeResult r = call_collecting_on_failure(vm, args.data(), argc, [&] {
    NativeCallScope in_native(vm.heap);
    // A builtin called with these very arguments may hand its callbacks to this run; the site
    // is the caller's again however the call ends.
    struct WalkSite {
      WalkSite(RunState& state, const Value* site)
          : state_(state), outer_(std::exchange(state.walk_site, site)) {}
      ~WalkSite() { state_.walk_site = outer_; }
      WalkSite(const WalkSite&) = delete;
      WalkSite& operator=(const WalkSite&) = delete;
      RunState& state_;
      const Value* outer_;
    } site(run_state(vm), args.data());
    return call_native(vm, index, args.span());
  });
  if (run_state(vm).unwind_past_native) [[unlikely]] {
    if (native_call_was_cut(vm)) return std::unexpected(cut_run_error());
    return {}; // the unwind left the `with-handler` form's value where the native's would go
  }
  if (run_state(vm).walk_started) {
    // The builtin's frame is on top: its value comes when it ends.
    run_state(vm).walk_started = false;
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  if (!r) return std::unexpected(std::move(r.error()));
  push_result(vm, *r);
  // Whatever the native allocated was allocated without a collection test; a loop whose only
  // allocations happen in natives must still collect. The result is on the stack, a root.
  collect_if_threshold_reached(vm.heap);
  return {};
}

VmError cut_run_error() {
  return VmError::value_error("a callback was cut off by an unwind past the native that called it");
}

bool native_call_was_cut(Vm& vm) {
  if (run_state(vm).runs.back().cut) return true;
  run_state(vm).unwind_past_native = false;
  return false;
}

namespace {

// A call that is refused takes its arguments off the stack with it: an `exn` clause that resumes
// the program then finds its value exactly where the call's result would have gone, not on top of
// arguments that no instruction will ever pop.
std::unexpected<VmError> refuse_call(ValueStack& st, std::size_t args_at, VmError error) {
  st.truncate(args_at);
  return std::unexpected(std::move(error));
}

} // namespace

std::expected<OtherCallResult, VmError> call_non_closure(Vm& vm, Value callee, std::uint32_t argc,
                                                         bool tail) {
  ValueStack& st = vm.stack;
  const std::size_t n = st.size();
  const std::uint64_t got = argc;
  switch (callee.tag) {
  case Tag::Keyword: {
    if (argc != 1 && argc != 2) return refuse_call(st, n - argc, VmError::arity(1, got));
    Value target = st[n - argc];
    Value fallback = argc == 2 ? st[n - 1] : Value::nil();
    st.truncate(n - argc);
    st.push_back(keyword_lookup(vm, callee.as.spur, target, fallback));
    return OtherCallResult{};
  }
  case Tag::NativeFn: {
    if (!tail) {
      std::expected<void, VmError> r = call_native_from_stack(vm, callee.as.native, argc);
      if (!r) return std::unexpected(std::move(r.error()));
      return OtherCallResult{};
    }
    ArgBuffer args(argc);
    std::copy(st.data() + (n - argc), st.data() + n, args.data());
    st.truncate(n - argc);
    drop_handlers_of_top_frame(vm);
    NativeResult r = call_collecting_on_failure(vm, args.data(), argc, [&] {
      NativeCallScope in_native(vm.heap);
      return call_native(vm, callee.as.native, args.span());
    });
    if (run_state(vm).unwind_past_native) [[unlikely]] {
      if (native_call_was_cut(vm)) return std::unexpected(cut_run_error());
      return OtherCallResult{};
    }
    if (!r) return std::unexpected(std::move(r.error()));
    if (vm.frames.empty()) return OtherCallResult{true, *r};
    if (return_from_frame(vm, *r)) return OtherCallResult{true, *r};
    // As after any native call; the result is on the caller's stack.
    collect_if_threshold_reached(vm.heap);
    return OtherCallResult{};
  }
  case Tag::Object:
    break;
  default:
    return refuse_call(st, n - argc, VmError::not_callable());
  }
  const HeapObject* obj = heap_get(vm.heap, callee.as.key);
  if (obj == nullptr) return refuse_call(st, n - argc, VmError::not_callable());
  switch (obj->kind()) {
  case ObjectKind::Seq: {
    const SeqObject& seq = *obj->get_if<SeqObject>();
    if (!seq.is_vector) return refuse_call(st, n - argc, VmError::not_callable());
    if (argc != 1) return refuse_call(st, n - argc, VmError::arity(1, got));
    Value index = st[n - 1];
    st.truncate(n - 1);
    if (index.tag != Tag::Int)
      return std::unexpected(VmError::type_error("vector index must be integer"));
    const std::int64_t i = index.as.integer;
    if (i < 0 || static_cast<std::uint64_t>(i) >= seq.items.size()) {
      return std::unexpected(VmError::index_out_of_bounds(i, seq.items.size()));
    }
    Value element = seq.items[static_cast<std::size_t>(i)];
    st.push_back(element);
    return OtherCallResult{};
  }
  case ObjectKind::Set: {
    if (argc != 1) return refuse_call(st, n - argc, VmError::arity(1, got));
    Value element = st[n - 1];
    // Elements are stored as canonical keys, so the lookup goes through the argument's
    // canonical twin: a string built at run time finds the literal it equals.
    Guarded<bool> member = set_contains(vm.heap, obj->get_if<SetObject>()->set, element);
    if (!member) return refuse_call(st, n - 1, to_vm_error(member.error()));
    st.truncate(n - 1);
    st.push_back(*member ? element : Value::nil());
    return OtherCallResult{};
  }
  case ObjectKind::Map: {
    if (argc != 1 && argc != 2) return refuse_call(st, n - argc, VmError::arity(1, got));
    Value key = st[n - argc];
    Value fallback = argc == 2 ? st[n - 1] : Value::nil();
    Guarded<std::optional<Value>> found =
        map_lookup_value(vm.heap, obj->get_if<MapObject>()->map, key);
    if (!found) return refuse_call(st, n - argc, to_vm_error(found.error()));
    Value v = *found ? **found : fallback;
    st.truncate(n - argc);
    st.push_back(v);
    return OtherCallResult{};
  }
  case ObjectKind::Continuation: {
    if (argc != 1) return refuse_call(st, n - argc, VmError::arity(1, got));
    Value v = st[n - 1];
    st.truncate(n - 1);
    std::expected<void, VmError> r = resume_continuation(vm, callee.as.key, v);
    if (!r) return std::unexpected(std::move(r.error()));
    return OtherCallResult{};
  }
  case ObjectKind::Closure: {
    std::expected<void, VmError> r =
        enter_closure(vm, callee.as.key, static_cast<std::uint32_t>(n - argc), argc,
                      tail ? CallSite::CompiledTail : CallSite::Compiled);
    if (!r) return std::unexpected(std::move(r.error()));
    return OtherCallResult{};
  }
  default:
    return refuse_call(st, n - argc, VmError::not_callable());
  }
}

} // namespace quorvex::machine

namespace quorvex {

std::expected<Value, RuntimeError> call_prototype(Vm& vm, std::uint32_t index,
                                                  std::span<const Value> args) {
  using namespace machine;
  if (index >= vm.prototypes.size()) internal_error("call_prototype: no such prototype");
  const auto h0 = static_cast<std::uint32_t>(vm.stack.size());
  const auto f0 = static_cast<std::uint32_t>(vm.frames.size());
  const auto e0 = static_cast<std::uint32_t>(vm.handlers.size());

  auto cut_back = [&] { cut_stacks(vm, h0, f0, e0); };
  // An internal error or exhausted memory must not leave a half-run form on the stacks.
  struct CutOnThrow {
    decltype(cut_back)& cut;
    int pending = std::uncaught_exceptions();
    ~CutOnThrow() {
      if (std::uncaught_exceptions() > pending) cut();
    }
  } cut_on_throw{cut_back};

  const Prototype& proto = vm.prototypes[index];
  const std::uint32_t local_count = proto.local_count;
  const std::uint32_t arity = proto.arity;
  const std::size_t argc = args.size();

  if (proto.is_variadic && argc < arity) {
    return std::unexpected(attach_error_location(vm, VmError::arity(arity, argc)));
  }
  // Room for the arguments and the locals, and the frame, before anything is pushed: the host's
  // arguments are held by the host alone and the prototype by nothing yet, both rooted if the
  // stacks collect.
  const std::size_t values = std::max<std::size_t>(argc, local_count);
  if (vm.stack.capacity() - vm.stack.size() < values ||
      (vm.frames.full() && vm.frames.size() < kMaxFrames)) [[unlikely]]
    grow_stacks_for_call(vm, values, 1, HeapKey{}, index, args);
  for (const Value& v : args)
    vm.stack.push_back(v);
  if (!proto.is_variadic) {
    if (argc < local_count) vm.stack.push_nils(local_count - argc);
  } else {
    // The arguments are on the stack (rooted) while the rest list is made; the prototype has no
    // frame yet to keep it.
    PrototypePin pin(vm, index);
    std::expected<Value, VmError> rest =
        make_rest_list(vm, h0 + arity, static_cast<std::uint32_t>(argc - arity));
    if (!rest) {
      RuntimeError e = attach_error_location(vm, std::move(rest.error()));
      cut_back();
      return std::unexpected(std::move(e));
    }
    vm.stack.truncate(h0 + arity);
    if (arity < local_count) {
      vm.stack.push_back(*rest);
      vm.stack.push_nils(local_count - arity - 1);
    }
  }
  CallFrame frame;
  frame.base = h0;
  frame.prototype = index;
  frame.arg_count = static_cast<std::uint8_t>(argc);
  if (std::expected<void, VmError> pushed = push_frame(vm, frame); !pushed) {
    RuntimeError e = attach_error_location(vm, std::move(pushed.error()));
    cut_back();
    return std::unexpected(std::move(e));
  }

  vm.walk_stop_error.reset();
  std::expected<Value, VmError> r = execute(vm, RunRecord{RunKind::Outermost, f0, h0, e0});
  if (!r) {
    // A walk over data stopped by the interrupt hook could only report that it was stopped;
    // the run ends with the hook's own error, as when the run loop polls it.
    if (vm.walk_stop_error) r = std::unexpected(*std::exchange(vm.walk_stop_error, std::nullopt));
    RuntimeError e = attach_error_location(vm, std::move(r.error()));
    cut_back();
    // A native stopped by Ctrl-C or an error had allocated with collection held off and never
    // came back to the test after its return, and the next run may reach another such native
    // before anything collects: without this, runs interrupted one after another pile up their
    // garbage. Their roots are cut away now; the error holds no heap value.
    collect_if_threshold_reached(vm.heap);
    return std::unexpected(std::move(e));
  }
  return *r;
}

namespace {

// The fast entry a call of builtin `native` from native code tries first, if it has one.
const FastEntry* fast_entry_of(const Vm& vm, std::uint16_t native) {
  if (native >= BUILTIN_COUNT || !run_state(vm).fast_forms) return nullptr;
  const FastEntry& fast = FAST_ENTRIES[native];
  return fast.entry != nullptr ? &fast : nullptr;
}

// Declined, or out of memory, nothing has changed and the native call follows. An entry that
// only reads runs as the run loop runs it, with nothing to undo and nothing to catch.
[[gnu::always_inline]] inline bool answer_by_fast_entry(Vm& vm, const FastEntry& fast,
                                                        std::span<const Value> args, Value& out) {
  if (args.size() > 0xFFFF || !fast.takes(static_cast<std::uint32_t>(args.size()))) return false;
  if (fast.kind == FastEntryKind::Reads) return fast.entry(vm, args.data(), args.size(), out);
  try {
    NativeCallScope in_native(vm.heap);
    return fast.entry(vm, args.data(), args.size(), out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// call_closure's common case, for a callback whose arguments lie off the value stack: a plain
// first clause that takes them, with room on both stacks. Pushes the arguments and the frame
// and answers true; answers false having changed nothing otherwise.
bool enter_plain_callback(Vm& vm, const HeapObject* object, HeapKey key,
                          std::span<const Value> args) {
  using namespace machine;
  if (object == nullptr) return false;
  const Closure* clo = object->get_if<Closure>();
  if (clo == nullptr || clo->function.empty()) return false;
  const FunctionClause& clause = clo->function.clauses()[0];
  const auto argc = static_cast<std::uint32_t>(args.size());
  if (clause.has_guard || clause.arity != argc || !is_direct_form(clause)) return false;
  ValueStack& st = vm.stack;
  const std::uint32_t locals = local_count_of(vm, clause.body_prototype);
  const std::uint32_t height = locals > argc ? locals : argc;
  const auto at = reinterpret_cast<std::uintptr_t>(args.data());
  const auto lo = reinterpret_cast<std::uintptr_t>(st.data());
  const auto hi = reinterpret_cast<std::uintptr_t>(st.end());
  if ((argc != 0 && at >= lo && at < hi) || static_cast<std::size_t>(st.end() - st.top()) < height ||
      !vm.frames.has_call_room())
    return false;
  Value* const top = st.top();
  for (std::uint32_t i = 0; i < argc; ++i)
    top[i] = args[i];
  for (std::uint32_t i = argc; i < locals; ++i)
    top[i] = Value::nil();
  st.set_top(top + height);
  CallFrame& frame = vm.frames.push_unchecked();
  frame.base = static_cast<std::uint32_t>(top - st.data());
  frame.prototype = clause.body_prototype;
  frame.closure = key;
  frame.arg_count = static_cast<std::uint8_t>(argc);
  return true;
}

} // namespace

NativeResult call_value_from_native(Vm& vm, Value callee, std::span<const Value> args) {
  using namespace machine;
  // Calls from native code count towards the interrupt poll like compiled calls, so that a
  // builtin looping over a long collection can be interrupted.
  if (--run_state(vm).interrupt_countdown == 0) [[unlikely]] {
    if (std::optional<VmError> e = poll_interrupt(vm)) return std::unexpected(std::move(*e));
  }
  const std::uint64_t got = args.size();
  switch (callee.tag) {
  case Tag::Keyword:
    if (args.size() != 1 && args.size() != 2) return std::unexpected(VmError::arity(1, got));
    return keyword_lookup(vm, callee.as.spur, args[0], args.size() == 2 ? args[1] : Value::nil());
  case Tag::NativeFn: {
    // A builtin's fast entry answers first, as for CallBuiltin in compiled code: `(swap! a assoc
    // k v)` or `(reduce conj v xs)` then costs no frame of bookkeeping. Declined, or out of
    // memory, nothing has changed and the native call follows.
    if (const FastEntry* fast = fast_entry_of(vm, callee.as.native)) {
      Value out;
      if (answer_by_fast_entry(vm, *fast, args, out)) return out;
    }
    // A native applying a native (`apply` applying `apply`...) nests on the C stack too.
    DepthGuard guard;
    if (!guard) {
      run_state(vm).run_aborting = true;
      return std::unexpected(VmError::stack_overflow());
    }
    NativeCallScope in_native(vm.heap);
    NativeResult r = call_native(vm, callee.as.native, args);
    if (run_state(vm).unwind_past_native) [[unlikely]]
      return std::unexpected(cut_run_error());
    return r;
  }
  case Tag::Object:
    break;
  default:
    return std::unexpected(VmError::not_callable());
  }
  const HeapObject* object = heap_get(vm.heap, callee.as.key);
  const ObjectKind kind = object != nullptr ? object->kind() : ObjectKind::Closure;
  if (kind == ObjectKind::Set) {
    const SetObject* set = object->get_if<SetObject>();
    if (args.size() != 1) return std::unexpected(VmError::arity(1, got));
    Guarded<bool> member = set_contains(vm.heap, set->set, args[0]);
    if (!member) return std::unexpected(to_vm_error(member.error()));
    return *member ? args[0] : Value::nil();
  }
  // A map looks its key up as in compiled code, so `(map {:a 1} ks)` works like `(map :a ms)`.
  if (kind == ObjectKind::Map) {
    const MapObject* map = object->get_if<MapObject>();
    if (args.size() != 1 && args.size() != 2) return std::unexpected(VmError::arity(1, got));
    Guarded<std::optional<Value>> found = map_lookup_value(vm.heap, map->map, args[0]);
    if (!found) return std::unexpected(to_vm_error(found.error()));
    return found->value_or(args.size() == 2 ? args[1] : Value::nil());
  }
  DepthGuard guard;
  if (!guard) {
    run_state(vm).run_aborting = true;
    return std::unexpected(VmError::stack_overflow());
  }
  const auto s0 = static_cast<std::uint32_t>(vm.stack.size());
  const auto f0 = static_cast<std::uint32_t>(vm.frames.size());
  const auto h0 = static_cast<std::uint32_t>(vm.handlers.size());
  // The callback may collect, however many natives are in progress around it: each of them
  // roots what it still needs (its arguments are rooted by call_native).
  CollectionAllowed in_callback(vm.heap);
  if (!enter_plain_callback(vm, object, callee.as.key, args)) {
    if (std::expected<void, VmError> entered = call_closure(vm, callee.as.key, args); !entered)
      return std::unexpected(std::move(entered.error()));
  }
  std::expected<Value, VmError> r = execute(vm, RunRecord{RunKind::Callback, f0, s0, h0});
  if (!r && !run_state(vm).unwind_past_native) {
    // A failed callback leaves nothing behind for later code to run into. A cut one has nothing
    // left: the stacks belong to the run the unwind landed in.
    cut_stacks(vm, s0, f0, h0);
    r.error().crossed_native = true;
  }
  return r;
}

} // namespace quorvex

namespace quorvex {

RepeatedCall::RepeatedCall(Vm& vm, Value callee) : vm_(vm), callee_(callee), kind_(Kind::Other) {
  if (callee.tag == Tag::NativeFn) {
    kind_ = Kind::Native;
    fast_ = fast_entry_of(vm, callee.as.native);
  } else if (callee.tag == Tag::Object) {
    // A key that names no live object fails as call_value_from_native fails it, from the
    // closure path.
    const HeapObject* object = heap_get(vm.heap, callee.as.key);
    if (object == nullptr || object->kind() == ObjectKind::Closure) {
      kind_ = Kind::Closure;
    } else if (const MapObject* map = object->get_if<MapObject>()) {
      map_.emplace(map->map);
      kind_ = Kind::Lookup;
    } else if (const SetObject* set = object->get_if<SetObject>()) {
      set_.emplace(set->set);
      kind_ = Kind::Lookup;
    }
    if (map_ || set_) clear_memo();
  } else if (callee.tag == Tag::Keyword) {
    kind_ = Kind::Lookup;
  }
}

void RepeatedCall::clear_memo() {
  memo_.emplace();
  memo_collections_ = vm_.heap.collections;
}

NativeResult RepeatedCall::look_up(std::span<const Value> args) {
  const std::uint32_t countdown = machine::run_state(vm_).interrupt_countdown;
  if (memo_ && countdown > 1 && !args.empty() && args.size() <= (set_ ? 1u : 2u) &&
      args[0].tag == Tag::Object && vm_.heap.collections == memo_collections_) {
    // Slots made one after another sit in consecutive entries.
    const Memo& m = (*memo_)[args[0].as.key.index % kMemoSize];
    if (m.key == args[0].as.key) {
      machine::run_state(vm_).interrupt_countdown = countdown - 1;
      return m.found ? m.answer : args.size() == 2 ? args[1] : Value::nil();
    }
  }
  return look_up_unmemoized(args);
}

NativeResult RepeatedCall::look_up_unmemoized(std::span<const Value> args) {
  using namespace machine;
  Vm& vm = vm_;
  if (--run_state(vm).interrupt_countdown == 0) [[unlikely]] {
    if (std::optional<VmError> e = poll_interrupt(vm)) return std::unexpected(std::move(*e));
  }
  const std::uint64_t got = args.size();
  if (set_) {
    if (got != 1) return std::unexpected(VmError::arity(1, got));
  } else if (got != 1 && got != 2) {
    return std::unexpected(VmError::arity(1, got));
  }
  const Value key = args[0];
  std::optional<Value> found;
  if (set_) {
    Guarded<bool> member = set_contains(vm.heap, *set_, key);
    if (!member) return std::unexpected(to_vm_error(member.error()));
    if (*member) found = key;
  } else if (map_) {
    Guarded<std::optional<Value>> in_map = map_lookup_value(vm.heap, *map_, key);
    if (!in_map) return std::unexpected(to_vm_error(in_map.error()));
    found = *in_map;
  } else {
    return keyword_lookup(vm, callee_.as.spur, key, got == 2 ? args[1] : Value::nil());
  }
  if (memo_ && key.tag == Tag::Object) {
    if (vm.heap.collections != memo_collections_) clear_memo();
    (*memo_)[key.as.key.index % kMemoSize] =
        Memo{key.as.key, found.has_value(), found.value_or(Value::nil())};
  }
  return found.value_or(got == 2 ? args[1] : Value::nil());
}

// The same choice as enter_closure's inline path: the first clause whose arity fits, when it
// has no guard and binds its parameters straight to the first locals.
void RepeatedCall::plan(std::uint32_t argc) {
  using namespace machine;
  plan_argc_ = argc;
  plan_body_ = kNoPlan;
  const Closure* clo = live_closure(vm_.heap, callee_.as.key);
  if (clo == nullptr) return;
  for (const FunctionClause& clause : clo->function.clauses()) {
    if (!arity_fits(clause, argc)) continue;
    if (clause.has_guard || !is_direct_form(clause)) return;
    plan_body_ = clause.body_prototype;
    plan_locals_ = local_count_of(vm_, plan_body_);
    plan_height_ = plan_locals_ > argc ? plan_locals_ : argc;
    return;
  }
}

// Pushes the arguments and the root frame of one call, as enter_closure's inline path would, on
// a machine where collection is allowed. On failure the stack is as before and `error` says why.
// The common case (a planned clause with room on both stacks) is inline and touches only the
// stacks' tops; everything else, and the growth of the stacks, is start_call_slow's.
bool RepeatedCall::start_call(std::span<const Value> args, std::optional<VmError>& error) {
  using namespace machine;
  Vm& vm = vm_;
  ValueStack& st = vm.stack;
  const auto argc = static_cast<std::uint32_t>(args.size());
  if (argc == plan_argc_ && plan_body_ != kNoPlan &&
      static_cast<std::size_t>(st.end() - st.top()) >= plan_locals_ + argc &&
      vm.frames.has_call_room()) [[likely]] {
    Value* const top = st.top();
    const auto s0 = static_cast<std::uint32_t>(top - st.data());
    for (std::uint32_t i = 0; i < argc; ++i)
      top[i] = args[i];
    for (std::uint32_t i = argc; i < plan_locals_; ++i)
      top[i] = Value::nil();
    st.set_top(top + (plan_locals_ > argc ? plan_locals_ : argc));
    CallFrame& frame = vm.frames.push_unchecked();
    frame.base = s0;
    frame.prototype = plan_body_;
    frame.closure = callee_.as.key;
    frame.arg_count = static_cast<std::uint8_t>(argc);
    return true;
  }
  return start_call_slow(args, error);
}

// A clause the in-place matcher settles (select_in_place in vm/calls.hpp), matched straight from
// the arguments into locals above the stack's top: the frame of a call from its base, or, with
// `reuse`, the frame on top whose base the top is, when the clause runs the body it runs. Answers
// false otherwise, having changed nothing the general call sees.
bool RepeatedCall::select_call(std::span<const Value> args, bool reuse) {
  using namespace machine;
  Vm& vm = vm_;
  ValueStack& st = vm.stack;
  const Closure* clo = live_closure(vm.heap, callee_.as.key);
  if (clo == nullptr || (!reuse && !vm.frames.has_call_room())) return false;
  const auto argc = static_cast<std::uint32_t>(args.size());
  Value* const top = st.top();
  // The record lives as long as the closure, which the builtin roots; the matcher only reads
  // the arguments and writes the locals.
  const FunctionClause* clause =
      select_in_place(vm, clo->function.clauses(), args.data(), argc, top, st.end(), false);
  if (clause == nullptr) return false;
  const std::uint32_t body = clause->body_prototype;
  if (reuse && body != vm.frames.back().prototype) return false;
  st.set_top(top + run_state(vm).prototype_views[body].local_count);
  CallFrame& frame = reuse ? vm.frames.back() : vm.frames.push_unchecked();
  if (!reuse) {
    frame.base = static_cast<std::uint32_t>(top - st.data());
    frame.prototype = body;
    frame.closure = callee_.as.key;
  }
  frame.arg_count = static_cast<std::uint8_t>(argc);
  return true;
}

bool RepeatedCall::start_call_slow(std::span<const Value> args, std::optional<VmError>& error) {
  using namespace machine;
  Vm& vm = vm_;
  ValueStack& st = vm.stack;
  const auto s0 = static_cast<std::uint32_t>(st.size());
  const auto argc = static_cast<std::uint32_t>(args.size());
  if (argc != plan_argc_) plan(argc);
  if (plan_body_ == kNoPlan && select_call(args, false)) return true;
  const bool planned = plan_body_ != kNoPlan && vm.frames.size() < kMaxFrames;
  // Room first, while the callee and the arguments may be held by the builtin alone.
  const std::size_t values = planned && plan_locals_ > argc ? plan_locals_ : argc;
  if (st.capacity() - st.size() < values || (planned && vm.frames.full())) [[unlikely]]
    grow_stacks_for_call(vm, values, planned ? 1 : 0, callee_.as.key, kNoPin, args);
  for (const Value& v : args)
    st.push_back(v);
  if (planned) [[likely]] {
    if (plan_locals_ > argc) st.push_nils(plan_locals_ - argc);
    CallFrame& frame = vm.frames.push_unchecked();
    frame.base = s0;
    frame.prototype = plan_body_;
    frame.closure = callee_.as.key;
    frame.arg_count = static_cast<std::uint8_t>(argc);
    return true;
  }
  if (std::expected<void, VmError> entered =
          enter_closure(vm, callee_.as.key, s0, argc, CallSite::Native);
      !entered) {
    // Also the frame limit's error, which enter_closure's push gives as well.
    st.truncate(s0);
    error = std::move(entered.error());
    return false;
  }
  return true;
}

NativeResult RepeatedCall::operator()(std::span<const Value> args) {
  using namespace machine;
  if (kind_ == Kind::Other) return call_value_from_native(vm_, callee_, args);
  if (kind_ == Kind::Lookup) return look_up(args);
  Vm& vm = vm_;
  if (--run_state(vm).interrupt_countdown == 0) [[unlikely]] {
    if (std::optional<VmError> e = poll_interrupt(vm)) return std::unexpected(std::move(*e));
  }
  if (!guard_) guard_.emplace();
  if (!*guard_) {
    run_state(vm).run_aborting = true;
    return std::unexpected(VmError::stack_overflow());
  }
  if (kind_ == Kind::Native) {
    // As call_value_from_native: `(reduce + xs)` then costs an addition per element.
    if (fast_ != nullptr) {
      Value out;
      if (answer_by_fast_entry(vm, *fast_, args, out)) return out;
    }
    NativeCallScope in_native(vm.heap);
    NativeResult r = call_native(vm, callee_.as.native, args);
    if (run_state(vm).unwind_past_native) [[unlikely]]
      return std::unexpected(cut_run_error());
    return r;
  }
  ValueStack& st = vm.stack;
  const auto s0 = static_cast<std::uint32_t>(st.size());
  const auto f0 = static_cast<std::uint32_t>(vm.frames.size());
  const auto h0 = static_cast<std::uint32_t>(vm.handlers.size());
  CollectionAllowed in_callback(vm.heap);
  std::optional<VmError> error;
  if (!start_call(args, error)) return std::unexpected(std::move(*error));
  std::expected<Value, VmError> r = execute(vm, RunRecord{RunKind::Callback, f0, s0, h0});
  if (!r && !run_state(vm).unwind_past_native) {
    cut_stacks(vm, s0, f0, h0);
    r.error().crossed_native = true;
  }
  return r;
}

RepeatedCall::Feed::Feed(RepeatedCall& call, std::size_t count)
    : call_(call), vm_(call.vm_), countdown_(run_state(call.vm_).interrupt_countdown),
      count_(count), native_depth_(call.vm_.heap.native_depth) {}

bool RepeatedCall::Feed::poll() {
  if (std::optional<VmError> e = poll_interrupt(vm_)) {
    error = std::move(e);
    return false;
  }
  return true;
}

bool RepeatedCall::Feed::push_next(std::span<const Value> args) {
  if (!call_.start_call(args, error)) return false;
  // The root frame of this run is the one just pushed.
  vm_.frames.back().run_root = run_state(vm_).runs.back().root_frame;
  return true;
}

std::optional<VmError> RepeatedCall::run_walk(Feed& feed) {
  using namespace machine;
  Vm& vm = vm_;
  if (--run_state(vm).interrupt_countdown == 0) [[unlikely]] {
    if (std::optional<VmError> e = poll_interrupt(vm)) return e;
  }
  if (!guard_) guard_.emplace();
  if (!*guard_) {
    run_state(vm).run_aborting = true;
    return VmError::stack_overflow();
  }
  const auto s0 = static_cast<std::uint32_t>(vm.stack.size());
  const auto f0 = static_cast<std::uint32_t>(vm.frames.size());
  const auto h0 = static_cast<std::uint32_t>(vm.handlers.size());
  std::span<const Value> first = feed.first_args();
  CollectionAllowed in_callback(vm.heap);
  if (!start_call(first, feed.error)) return std::move(feed.error);
  RunRecord run{RunKind::Callback, f0, s0, h0};
  run.feed = &feed;
  std::expected<Value, VmError> r = execute(vm, run);
  if (!r) {
    if (!run_state(vm).unwind_past_native) {
      cut_stacks(vm, s0, f0, h0);
      r.error().crossed_native = true;
    }
    return std::move(r.error());
  }
  return std::move(feed.error);
}

} // namespace quorvex
