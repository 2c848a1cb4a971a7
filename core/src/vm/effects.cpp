// Effects: the handler stack, performs, one-shot continuations and the returns of handler
// clauses, host effect handlers, and the offer of runtime errors to the program as `raise` of
// `exn`.
//
// A perform handled by an entry of the program suspends everything above the entry's heights:
// the values, the frames and the handler entries installed there are copied into a continuation
// object and cut off the stacks, and the clause runs in a frame of its own right above the entry's
// handler frame. Resuming pushes a boundary frame that runs the handler frame's code (with its
// locals and its closure) from the perform to the `with-handler`'s PopHandler, then the saved
// frames and entries rebased to the new heights.
//
// Entries are told apart by serial, never by position: a continuation resumes the entry that
// captured it, and a clause frame's return finds its own entry, wherever the program's other
// handlers have put it. A continuation whose entry is gone (it escaped its `with-handler`) is
// refused before anything changes, so it can never run code on another frame's locals.
#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <string>
#include <utility>

#include "bytecode/instruction.hpp"
#include "value/scalar_store.hpp"
#include "value/strings.hpp"
#include "vm/calls.hpp"
#include "vm/effects.hpp"

namespace quorvex {
using machine::run_state;
using machine::RunState;
} // namespace quorvex

namespace quorvex::machine {

std::expected<EffectId, VmError> resolve_effect_symbol(const Vm& vm, const Value& constant,
                                                       HeapKey* key) {
  std::optional<std::uint32_t> slot = vm.find_global(constant.as.spur);
  if (!slot || *slot >= vm.globals.size()) {
    return std::unexpected(
        VmError::undefined_variable(std::string(vm.interner.resolve(constant.as.spur))));
  }
  const Effect* effect = heap_get_as<Effect>(vm.heap, vm.globals[*slot]);
  if (effect == nullptr) return std::unexpected(VmError::type_error("expected effect"));
  if (key != nullptr) *key = vm.globals[*slot].as.key;
  return effect->id;
}

namespace {

// The code index just past the PopHandler that closes the `with-handler` whose PushHandler is the
// word before `ip`, found by counting nested PushHandler/PopHandler pairs.
std::uint32_t handler_end(const Prototype& proto, std::uint32_t ip) {
  std::uint32_t depth = 1;
  for (std::size_t j = ip; j < proto.code.size(); ++j) {
    std::uint8_t op = proto.code[j].op_byte();
    if (op == static_cast<std::uint8_t>(Opcode::PopHandler)) {
      if (--depth == 0) return static_cast<std::uint32_t>(j + 1);
    } else if (op == static_cast<std::uint8_t>(Opcode::PushHandler)) {
      ++depth;
    }
  }
  return static_cast<std::uint32_t>(proto.code.size());
}

std::expected<void, VmError> install_handler(Vm& vm, const Prototype& proto, std::uint32_t ip,
                                             std::uint16_t constant) {
  if (constant >= proto.constants.size()) internal_error("constant index outside the table");
  const Value operand = proto.constants[constant];
  EffectId id = 0;
  HeapKey effect_key{};
  if (operand.tag == Tag::Symbol) {
    std::expected<EffectId, VmError> r = resolve_effect_symbol(vm, operand, &effect_key);
    if (!r) return std::unexpected(std::move(r.error()));
    id = *r;
  } else if (operand.tag == Tag::Object) {
    const Effect* effect = heap_get_as<Effect>(vm.heap, operand.as.key);
    if (effect == nullptr) return std::unexpected(VmError::type_error("expected effect"));
    id = effect->id;
    effect_key = operand.as.key;
  } else {
    return std::unexpected(VmError::type_error("expected symbol or effect for handler"));
  }

  if (vm.stack.empty()) return std::unexpected(VmError::stack_underflow());
  const Value handler = vm.stack.back();
  vm.stack.pop_back();
  HandlerEntry entry;
  entry.effect_id = id;
  entry.effect_key = effect_key;
  if (handler.tag == Tag::Object) {
    const HeapObject* obj = heap_get(vm.heap, handler.as.key);
    if (obj != nullptr && obj->kind() == ObjectKind::Map) {
      entry.dispatch_map = handler.as.key;
    } else if (obj != nullptr && obj->kind() == ObjectKind::Closure) {
      entry.closure = handler.as.key;
      std::span<const FunctionClause> clauses = obj->get_if<Closure>()->function.clauses();
      if (!clauses.empty()) entry.handler_prototype = clauses.front().body_prototype;
    } else {
      return std::unexpected(VmError::type_error("expected closure or map for handler"));
    }
  } else if (handler.tag != Tag::Nil) {
    return std::unexpected(VmError::type_error("expected closure, map, or nil for handler"));
  }

  const std::uint32_t resume_ip = handler_end(proto, ip);
  entry.stack_height = static_cast<std::uint32_t>(vm.stack.size());
  entry.frame_count = static_cast<std::uint32_t>(vm.frames.size());
  entry.installed_height = entry.stack_height;
  entry.installed_frame_count = entry.frame_count;
  entry.resume_ip = resume_ip;
  entry.frame_base = vm.frames.empty() ? entry.stack_height : vm.frames.back().base;
  entry.serial = run_state(vm).next_handler_serial++;
  // The handler value is off the stack: a table that cannot grow collects with it rooted, and
  // nothing has changed before the entry is in.
  retry_holding(vm.heap, std::span<const Value>(&handler, 1),
                [&] { vm.handlers.push_back(entry); });
  return {};
}

} // namespace

std::expected<void, VmError> push_handler(Vm& vm, const Prototype& proto, std::uint32_t ip,
                                          std::uint16_t constant) {
  const std::size_t height = vm.stack.size();
  std::expected<void, VmError> r = install_handler(vm, proto, ip, constant);
  if (r) return r;
  // The handler value goes with the refused form, which ends where its PopHandler would have.
  if (height > 0 && vm.stack.size() >= height) vm.stack.truncate(height - 1);
  run_state(vm).refused_handler_end = handler_end(proto, ip);
  return r;
}

namespace {

// Heights inside a continuation are relative to the capturing entry's; one below it (which no
// well-formed code records) is kept as 0.
std::uint32_t relative(std::uint32_t height, std::uint32_t base) {
  return height > base ? height - base : 0;
}

} // namespace

std::optional<std::size_t> find_handler_entry(const Vm& vm, std::uint64_t serial) {
  for (std::size_t i = vm.handlers.size(); i-- > 0;) {
    if (vm.handlers[i].serial == serial) return i;
  }
  return std::nullopt;
}

std::size_t first_saved_entry(const Vm& vm, std::size_t index) {
  const std::uint32_t f = vm.handlers[index].frame_count;
  std::size_t j = vm.handlers.size();
  while (j > index + 1 && vm.handlers[j - 1].frame_count >= f)
    --j;
  return j;
}

namespace {

// What a continuation's copies weigh on the collector's pacing (heap_charge).
std::size_t copy_weight(const Continuation& k) {
  return k.values.size() + k.frames.size() + k.handlers.size();
}

// A new continuation object for a capture by `entry` from its heights, its copies empty and its
// fields for the entry set; `record` receives it. May collect: nothing may be cut from the stacks
// before it, and `entry` is read before the allocation only.
[[gnu::always_inline]] inline HeapKey new_continuation(Vm& vm, const HandlerEntry& entry,
                                                       bool resumable, Continuation*& record) {
  const std::uint32_t h = entry.stack_height;
  const std::uint32_t f = entry.frame_count;
  const std::uint32_t stop_ip = entry.resume_ip > 0 ? entry.resume_ip - 1 : 0;
  const std::uint64_t serial = entry.serial;
  const HeapKey key = heap_alloc_continuation(vm.heap, record);
  Continuation& k = *record;
  k.values.clear();
  k.frames.clear();
  k.handlers.clear();
  k.outer_entries.clear();
  k.kept_bases.clear();
  k.base_height = h;
  k.base_frame_count = f;
  k.stop_ip = stop_ip;
  k.resumed = 0;
  k.crosses_native = resumable ? 0 : 1;
  k.bare = 0;
  k.entry_serial = serial;
  return key;
}

// Where a saved frame or entry whose locals lie below the capture height `h` finds them when it
// is resumed: answers the kept-base mark (CallFrame::kBaseKept, with kBaseOfCapturer when the
// locals are the capturing entry `index`'s) and, for the locals of another entry left on the
// machine (below `j`), records that entry's serial in `k.kept_bases` under `position`. Locals of
// no entry stay where they are.
std::uint16_t keep_base(const Vm& vm, Continuation& k, std::size_t index, std::size_t j,
                        std::uint32_t base, std::uint32_t position) {
  if (vm.handlers[index].frame_base == base) {
    return CallFrame::kBaseKept | CallFrame::kBaseOfCapturer;
  }
  for (std::size_t x = j; x-- > 0;) {
    if (vm.handlers[x].frame_base == base) {
      k.kept_bases.push_back({position, vm.handlers[x].serial});
      break;
    }
  }
  return CallFrame::kBaseKept;
}

} // namespace

HeapKey capture_continuation(Vm& vm, std::size_t index, bool resumable, std::size_t& first_saved) {
  // Allocated first, while everything it will copy is still on the stacks; nothing below
  // allocates on the heap, so the record stays where it is.
  Continuation* record = nullptr;
  const HeapKey key = new_continuation(vm, vm.handlers[index], resumable, record);
  Continuation& k = *record;
  const HandlerEntry& entry = vm.handlers[index];
  const std::uint32_t h = entry.stack_height;
  const std::uint32_t f = entry.frame_count;

  // The entries installed by the captured frames or by the handler frame's body: the run of
  // entries at the top whose frames lie at or above the entry's level. An entry a clause of this
  // entry installed before resuming it sits between them and stays where it is.
  const std::size_t j = first_saved_entry(vm, index);
  first_saved = j;

  if (h < vm.stack.size() && !run_state(vm).spare_values.empty()) {
    k.values = std::move(run_state(vm).spare_values.back());
    run_state(vm).spare_values.pop_back();
    k.values.clear();
  }
  if (f < vm.frames.size() && !run_state(vm).spare_frames.empty()) {
    k.frames = std::move(run_state(vm).spare_frames.back());
    run_state(vm).spare_frames.pop_back();
    k.frames.clear();
  }
  if (h < vm.stack.size()) k.values.assign(vm.stack.data() + h, vm.stack.data() + vm.stack.size());
  k.frames.reserve(vm.frames.size() > f ? vm.frames.size() - f : 0);
  for (std::size_t x = f; x < vm.frames.size(); ++x) {
    CallFrame saved = vm.frames[x];
    saved.run_root = 0;
    if (saved.has_saved_height()) saved.saved_height = relative(saved.saved_height, h);
    if (saved.base < h) {
      saved.saved_flags |=
          keep_base(vm, k, index, j, saved.base, static_cast<std::uint32_t>(k.frames.size()));
    } else {
      saved.base -= h;
    }
    if (saved.has_handler_index() && saved.handler_index >= j) {
      saved.handler_index =
          static_cast<std::uint32_t>(saved.handler_index - j) | Continuation::kSavedEntryFlag;
    } else if (saved.kind == FrameKind::Boundary && saved.has_handler_index() &&
               saved.handler_index < vm.handlers.size() &&
               std::none_of(k.outer_entries.begin(), k.outer_entries.end(),
                            [&](const Continuation::OuterEntry& o) {
                              return o.index == saved.handler_index;
                            })) {
      // A resumption of an entry below: its state goes with the capture.
      const HandlerEntry& outer = vm.handlers[saved.handler_index];
      k.outer_entries.push_back({outer.serial, saved.handler_index, relative(outer.stack_height, h),
                                 relative(outer.frame_count, f), outer.active});
    }
    if (saved.abort_to.present() || saved.kind == FrameKind::AbortOnly) {
      saved.abort_to.stack_height = relative(saved.abort_to.stack_height, h);
      saved.abort_to.frame_count = relative(saved.abort_to.frame_count, f);
    }
    k.frames.push_back(saved);
  }
  k.handlers.reserve(vm.handlers.size() - j);
  for (std::size_t x = j; x < vm.handlers.size(); ++x) {
    SavedHandlerEntry saved = vm.handlers[x];
    saved.stack_height = relative(saved.stack_height, h);
    saved.installed_height = relative(saved.installed_height, h);
    saved.frame_count = relative(saved.frame_count, f);
    saved.installed_frame_count = relative(saved.installed_frame_count, f);
    if (saved.frame_base < h) {
      const std::uint16_t mark =
          keep_base(vm, k, index, j, saved.frame_base,
                    static_cast<std::uint32_t>(k.handlers.size()) | Continuation::kSavedEntryFlag);
      saved.frame_base_kept = (mark & CallFrame::kBaseOfCapturer) != 0 ? 2 : 1;
    } else {
      saved.frame_base -= h;
    }
    k.handlers.push_back(saved);
  }

  const CallFrame& top = vm.frames.back();
  const CallFrame& handler_frame = f > 0 ? vm.frames[f - 1] : top;
  k.handler_frame_prototype = handler_frame.prototype;
  k.handler_frame_ip = handler_frame.ip;
  k.handler_frame_closure = handler_frame.closure;
  k.perform_ip = top.ip;
  k.perform_prototype = top.prototype;
  for (const Continuation::OuterEntry& outer : k.outer_entries)
    vm.handlers[outer.index].active = 1;
  // The copies weigh on the collector by their length: a deep capture dropped without a resume
  // (its entry cut away by an error) leaves that much garbage behind.
  heap_charge(vm.heap, copy_weight(k));
  return key;
}

namespace {

// Puts a capture's frames and entries back on the stacks, rebased to the value height `n` and
// the frame level `level`; the entries it saved are appended to the `e0` kept below them.
// `capturer_base` is the capturing entry's frame_base now. The captured values must already be
// in place.
void reinstate(Vm& vm, const Continuation& k, std::uint32_t n, std::uint32_t level,
               std::uint32_t e0, std::optional<std::size_t> skip, std::uint32_t capturer_base) {
  const std::size_t c0 = vm.frames.size();
  for (const CallFrame& saved : k.frames) {
    CallFrame frame = saved;
    if (frame.has_saved_height()) frame.saved_height += n;
    if ((frame.saved_flags & CallFrame::kBaseOfCapturer) != 0) {
      frame.base = capturer_base;
      frame.saved_flags = 0;
    } else if ((frame.saved_flags & CallFrame::kBaseKept) != 0) {
      frame.saved_flags = 0;
    } else {
      frame.base += n;
    }
    if (frame.has_handler_index() && (frame.handler_index & Continuation::kSavedEntryFlag) != 0)
      frame.handler_index = e0 + (frame.handler_index & ~Continuation::kSavedEntryFlag);
    if (frame.abort_to.present() || frame.kind == FrameKind::AbortOnly) {
      frame.abort_to.stack_height += n;
      frame.abort_to.frame_count += level;
    }
    vm.frames.push_back(frame);
  }
  for (const SavedHandlerEntry& saved : k.handlers) {
    HandlerEntry entry = saved;
    entry.stack_height += n;
    entry.installed_height += n;
    entry.frame_count += level;
    entry.installed_frame_count += level;
    if (entry.frame_base_kept == 2) entry.frame_base = capturer_base;
    if (entry.frame_base_kept != 0) {
      entry.frame_base_kept = 0;
    } else {
      entry.frame_base += n;
    }
    vm.handlers.push_back(entry);
  }
  // Kept bases name locals below the capture, whose frame may have moved since.
  for (const Continuation::KeptBase& kept : k.kept_bases) {
    const std::optional<std::size_t> at = find_handler_entry(vm, kept.serial);
    if (!at) continue;
    const std::uint32_t base = vm.handlers[*at].frame_base;
    if ((kept.position & Continuation::kSavedEntryFlag) != 0) {
      vm.handlers[e0 + (kept.position & ~Continuation::kSavedEntryFlag)].frame_base = base;
    } else {
      vm.frames[c0 + kept.position].base = base;
    }
  }
  // The entries below whose resumptions the saved boundary frames continue are found by serial:
  // a capture by an entry below them may have taken them along and put them back above entries
  // its clause installed meanwhile, so the positions recorded at this capture can name others.
  for (const Continuation::OuterEntry& outer : k.outer_entries) {
    const bool in_place = outer.index < e0 && vm.handlers[outer.index].serial == outer.serial;
    const std::optional<std::size_t> at =
        in_place ? std::optional<std::size_t>(outer.index) : find_handler_entry(vm, outer.serial);
    if (!at || *at >= e0) continue;
    if (!in_place) {
      for (std::size_t x = 0; x < k.frames.size(); ++x) {
        const CallFrame& saved = k.frames[x];
        if (saved.kind == FrameKind::Boundary && saved.handler_index == outer.index)
          vm.frames[c0 + x].handler_index = static_cast<std::uint32_t>(*at);
      }
    }
    if (*at == skip) continue;
    HandlerEntry& entry = vm.handlers[*at];
    entry.active = outer.active;
    entry.stack_height = outer.stack_height + n;
    entry.frame_count = outer.frame_count + level;
  }
}

// Once resumed (or put back by undo_capture), a continuation never reads its copies again, yet
// the clause frame that received it keeps it alive until the clause returns: a handler that does
// more work after each resume would otherwise hold every earlier capture, each a copy of a deeper
// stack than the last. Only the serial stays, for the clause's return to find its entry. Small
// buffers go to the next captures; the rest are given back to the allocator now.
[[gnu::noinline]] void release_buffers(Vm& vm, Continuation& k) {
  heap_refund(vm.heap, copy_weight(k));
  // A resumption is done by now: a list of spares that cannot grow loses a spare, nothing else.
  try {
    if (run_state(vm).spare_values.size() < RunState::kSpareBuffers &&
        k.values.capacity() != 0 && k.values.capacity() <= RunState::kSpareCapacity) {
      run_state(vm).spare_values.push_back(std::move(k.values));
    }
    if (run_state(vm).spare_frames.size() < RunState::kSpareBuffers &&
        k.frames.capacity() != 0 && k.frames.capacity() <= RunState::kSpareCapacity) {
      run_state(vm).spare_frames.push_back(std::move(k.frames));
    }
  } catch (const std::bad_alloc&) {
  }
  std::vector<Value>().swap(k.values);
  std::vector<CallFrame>().swap(k.frames);
  std::vector<SavedHandlerEntry>().swap(k.handlers);
  std::vector<Continuation::OuterEntry>().swap(k.outer_entries);
  std::vector<Continuation::KeptBase>().swap(k.kept_bases);
}

void release_copies(Vm& vm, Continuation& k) {
  k.handler_frame_closure = HeapKey{};
  // Released already, or never held anything: a generator's captures hold no buffer at all.
  if (k.values.capacity() == 0 && k.frames.capacity() == 0 && k.handlers.capacity() == 0 &&
      k.outer_entries.capacity() == 0 && k.kept_bases.capacity() == 0) {
    return;
  }
  release_buffers(vm, k);
}

} // namespace

std::expected<void, VmError> resume_continuation(Vm& vm, HeapKey continuation, Value value) {
  Continuation* k = heap_get_mut_as<Continuation>(vm.heap, continuation);
  if (k == nullptr) return std::unexpected(VmError::type_error("expected continuation"));
  return resume_record(vm, continuation, *k, value);
}

namespace {

// A resumption that finds no memory to put the segment back leaves the machine as it found it.
[[gnu::always_inline]] inline std::expected<void, VmError> resume_once(Vm& vm, Continuation* k,
                                                                      Value value) {
  if (k->resumed != 0) return std::unexpected(VmError::invalid_continuation());
  // Only a clause of the capturing entry can be running when the continuation is legitimately
  // called; once the entry is gone, its handler frame may be gone too. Most often it is the
  // innermost entry.
  const std::optional<std::size_t> at =
      !vm.handlers.empty() && vm.handlers.back().serial == k->entry_serial
          ? std::optional<std::size_t>(vm.handlers.size() - 1)
          : find_handler_entry(vm, k->entry_serial);
  if (!at || vm.handlers[*at].active == 0) {
    return std::unexpected(VmError::invalid_continuation());
  }
  if (k->crosses_native != 0) {
    return std::unexpected(VmError::value_error(
        "a continuation captured across a native function call cannot be resumed"));
  }
  if (vm.frames.size() + 1 + k->frames.size() > kMaxFrames) {
    return std::unexpected(frame_limit_error(vm));
  }
  k->resumed = 1;

  // Nothing below allocates on the heap: `k` stays in place.
  const auto n = static_cast<std::uint32_t>(vm.stack.size());
  const auto c0 = static_cast<std::uint32_t>(vm.frames.size());
  const auto e0 = static_cast<std::uint32_t>(vm.handlers.size());
  const std::uint8_t was_active = vm.handlers[*at].active;
  vm.handlers[*at].active = 0;

  // Only the stacks' growth can fail below, and until the pushes are all done nothing else
  // changes but the entry's mark and the continuation's: those are taken back with the pushes.
  // The value goes on right after the saved values (the frames and entries are stacks of their
  // own), so that the entries below are rewritten only once nothing can fail.
  try {
    if (k->bare == 0 && !k->values.empty()) {
      vm.stack.reserve_extra(k->values.size() + 1);
      for (const Value& v : k->values)
        vm.stack.push_back(v);
    }
    vm.stack.push_back(value);

    // Room for it under the frame limit was tested above; a full buffer grows here.
    if (vm.frames.full()) vm.frames.reserve(vm.frames.capacity() * 2);
    CallFrame& boundary = vm.frames.push_unchecked();
    boundary.kind = FrameKind::Boundary;
    boundary.stop_ip = k->stop_ip;
    boundary.saved_height = n;
    boundary.handler_index = static_cast<std::uint32_t>(*at);
    boundary.ip = k->handler_frame_ip;
    // Not the base recorded at the capture: a perform to an entry below, made by this entry's
    // clause, may since have moved the handler frame along with the clause.
    boundary.base = vm.handlers[*at].frame_base;
    boundary.prototype = k->handler_frame_prototype;
    boundary.closure = k->handler_frame_closure;

    // A perform made right in the `with-handler`'s body (a generator's) suspends nothing else.
    if (k->bare == 0 && (!k->frames.empty() || !k->handlers.empty() || !k->kept_bases.empty() ||
                         !k->outer_entries.empty())) {
      reinstate(vm, *k, n, c0 + 1, e0, *at, vm.handlers[*at].frame_base);
    }
  } catch (const std::bad_alloc&) {
    vm.stack.truncate(n);
    vm.frames.resize(c0);
    vm.handlers.resize(e0);
    vm.handlers[*at].active = was_active;
    k->resumed = 0;
    throw;
  }
  if (k->bare != 0) {
    k->handler_frame_closure = HeapKey{};
  } else {
    release_copies(vm, *k);
  }
  // A further perform handled by the entry captures from this resumption.
  vm.handlers[*at].stack_height = n;
  vm.handlers[*at].frame_count = c0 + 1;
  return {};
}

// Both are off the stack: the continuation taken from it, the value it is resumed with.
[[gnu::noinline, gnu::cold]] Continuation* collect_holding_both(Vm& vm, HeapKey continuation,
                                                                Value value) {
  const std::array<Value, 2> held{Value::object(continuation), value};
  heap_collect_holding(vm.heap, held);
  return heap_get_mut_as<Continuation>(vm.heap, continuation);
}

} // namespace

std::expected<void, VmError> resume_record(Vm& vm, HeapKey continuation, Continuation& record,
                                           Value value) {
  // One copy of the resumption, tried again in the loop: a second copy for the retry would cost
  // the first its inlined helpers.
  Continuation* k = &record;
  for (bool again = false;; again = true) {
    try {
      return resume_once(vm, k, value);
    } catch (const std::bad_alloc&) {
      if (again || !collection_allowed(vm.heap)) throw;
    }
    k = collect_holding_both(vm, continuation, value);
  }
}

void undo_capture(Vm& vm, HeapKey continuation, std::size_t index) {
  Continuation* k = heap_get_mut_as<Continuation>(vm.heap, continuation);
  if (k == nullptr) internal_error("a capture to undo is gone");
  // Never handed to the program: it must not run the computation a second time.
  k->resumed = 1;
  const std::uint32_t h = k->base_height;
  const std::uint32_t f = k->base_frame_count;
  vm.stack.truncate(h);
  if (vm.frames.size() > f) vm.frames.resize(f);
  vm.stack.reserve_extra(k->values.size());
  for (const Value& v : k->values)
    vm.stack.push_back(v);
  const auto e0 = static_cast<std::uint32_t>(vm.handlers.size());
  reinstate(vm, *k, h, f, e0, std::nullopt, vm.handlers[index].frame_base);
  release_copies(vm, *k);
  vm.handlers[index].active = 0;
}

void discard_continuation(Vm& vm, HeapKey continuation) {
  Continuation* k = heap_get_mut_as<Continuation>(vm.heap, continuation);
  if (k == nullptr) return;
  // A resumed continuation (or one put back by undo_capture) released its copies then.
  if (k->resumed == 0) release_copies(vm, *k);
  heap_free(vm.heap, continuation);
}

namespace {

// The serial of the entry whose clause a frame runs, when it is a clause frame that holds a
// capture (its abort target names the continuation).
std::optional<std::uint64_t> clause_entry_serial(const Vm& vm, const CallFrame& frame) {
  if (!frame.abort_to.present()) return std::nullopt;
  const Continuation* k = heap_get_as<Continuation>(vm.heap, frame.abort_to.continuation);
  if (k == nullptr) return std::nullopt;
  return k->entry_serial;
}

} // namespace

// The heights a resumption gave its entry name frames that are gone once it ends: left as they
// are, a later capture by an entry below would take the entry for one installed above its own
// level and carry it off the machine while its clause still runs. The clause's frame, the nearest
// one with a capture of the entry, holds the heights the entry captured from.
void end_resumption(Vm& vm, std::size_t index) {
  HandlerEntry& e = vm.handlers[index];
  e.active = 1;
  for (std::size_t x = vm.frames.size(); x-- > 0;) {
    const CallFrame& frame = vm.frames[x];
    if (clause_entry_serial(vm, frame) != e.serial) continue;
    e.stack_height = frame.abort_to.stack_height;
    e.frame_count = frame.abort_to.frame_count;
    return;
  }
}

void end_resumptions(Vm& vm, std::vector<std::pair<std::uint64_t, std::uint32_t>>& ended) {
  // One walk down the frames serves them all: a cut can end many resumptions at once.
  std::sort(ended.begin(), ended.end());
  ended.erase(std::unique(ended.begin(), ended.end()), ended.end());
  std::size_t left = ended.size();
  for (const auto& [serial, index] : ended)
    vm.handlers[index].active = 1;
  for (std::size_t x = vm.frames.size(); x-- > 0 && left > 0;) {
    const CallFrame& frame = vm.frames[x];
    const std::optional<std::uint64_t> serial = clause_entry_serial(vm, frame);
    if (!serial) continue;
    auto it = std::lower_bound(ended.begin(), ended.end(), std::pair{*serial, std::uint32_t{0}});
    if (it == ended.end() || it->first != *serial || it->second == kNoIndex) continue;
    HandlerEntry& e = vm.handlers[it->second];
    e.stack_height = frame.abort_to.stack_height;
    e.frame_count = frame.abort_to.frame_count;
    it->second = kNoIndex;
    --left;
  }
}

void finish_in_place(Vm& vm, Value result) {
  const CallFrame frame = vm.frames.back();
  vm.frames.pop_back();
  if (frame.handler_index < vm.handlers.size()) vm.handlers[frame.handler_index].active = 0;
  vm.stack.truncate(frame.base);
  vm.stack.push_back(result);
}

bool leave_in_place(Vm& vm, Value result) {
  const std::size_t i = vm.frames.back().handler_index;
  if (i >= vm.handlers.size()) [[unlikely]] {
    // Whatever took the entry away cut the frames above it as well; should one stay, it ends as
    // a clause in place always ended before.
    finish_in_place(vm, result);
    return false;
  }
  vm.frames.pop_back();
  // The entry's heights are those of the perform: it was busy all the while, so no perform or
  // resumption of it has moved them since.
  const HandlerEntry& entry = vm.handlers[i];
  const AbortTarget target{HeapKey{}, entry.stack_height, entry.frame_count, entry.resume_ip};
  cut_stacks(vm, target.stack_height, target.frame_count, i + 1);
  return return_from_clause(vm, target, result, i);
}

bool return_into_resumption(Vm& vm, Value result) {
  const std::size_t depth = vm.frames.size();
  if (depth < 3 || vm.handlers.empty()) return false;
  const CallFrame& top = vm.frames.back();
  const CallFrame& below = vm.frames[depth - 2];
  const std::size_t index = vm.handlers.size() - 1;
  HandlerEntry& e = vm.handlers[index];
  if (!top.abort_to.present() || top.has_handler_index() || top.kind != FrameKind::Normal ||
      below.kind != FrameKind::Boundary || below.handler_index != index) {
    return false;
  }
  const HeapKey key = top.abort_to.continuation;
  Continuation* k = nullptr;
  HeapSlot* const slot = live_continuation(vm.heap, key, k);
  if (slot == nullptr || k->entry_serial != e.serial) return false;
  // As return_from_clause's nested return, with the entry known to be the top one.
  const AbortTarget target = top.abort_to;
  const bool discard = top.prototype < vm.prototypes.size() &&
                       vm.prototypes[top.prototype].only_calls_continuation != 0;
  const std::uint32_t height = below.has_saved_height() ? below.saved_height : below.base;
  vm.frames.pop_back();
  vm.frames.pop_back();
  vm.stack.truncate(std::min(target.stack_height, height));
  // The heights end_resumption would find: most often the frame now on top is the outer clause
  // that resumed this one, its capture taken by the same entry.
  const CallFrame& outer = vm.frames.back();
  Continuation* outer_k = nullptr;
  if (outer.abort_to.present() && live_continuation(vm.heap, outer.abort_to.continuation, outer_k) &&
      outer_k->entry_serial == e.serial) [[likely]] {
    e.active = 1;
    e.stack_height = outer.abort_to.stack_height;
    e.frame_count = outer.abort_to.frame_count;
  } else {
    e.stack_height = target.stack_height;
    e.frame_count = target.frame_count;
    end_resumption(vm, index);
  }
  vm.stack.push_back(result);
  // Nothing else holds it (return_from_frame_slow): its slot and record go to the next capture.
  if (discard) {
    if (k->resumed == 0) release_copies(vm, *k);
    vacate_slot(vm.heap, *slot, key.index);
  }
  return true;
}

bool return_from_clause(Vm& vm, const AbortTarget& target, Value result,
                        std::optional<std::size_t> entry) {
  ValueStack& st = vm.stack;
  if (!entry) {
    const Continuation* k = heap_get_as<Continuation>(vm.heap, target.continuation);
    if (k != nullptr && !vm.handlers.empty() && vm.handlers.back().serial == k->entry_serial) {
      entry = vm.handlers.size() - 1;
    } else if (k != nullptr) {
      entry = find_handler_entry(vm, k->entry_serial);
    }
  }
  if (entry && !vm.frames.empty()) {
    CallFrame& below = vm.frames.back();
    if (below.kind == FrameKind::Boundary && below.handler_index == *entry) {
      // The clause ran inside a resumption of its own entry, begun by an outer clause: its value
      // ends that resumption and becomes the value of the outer clause's call of its
      // continuation. The boundary frame's return follows here at once rather than at its stop
      // point: it cuts the stack to where the resumption began, marks the entry busy again for
      // the outer clause and gives it the heights that clause captured from.
      const std::uint32_t height = below.has_saved_height() ? below.saved_height : below.base;
      vm.frames.pop_back();
      st.truncate(std::min(target.stack_height, height));
      HandlerEntry& e = vm.handlers[*entry];
      e.stack_height = target.stack_height;
      e.frame_count = target.frame_count;
      end_resumption(vm, *entry);
      if (vm.frames.empty()) return true;
      st.push_back(result);
      return false;
    }
  }
  // Unwind: the `with-handler` form whose clause returned receives the value, after its
  // PopHandler; the entry goes with everything installed above it. A clause runs only in the run
  // that holds its entry (perform_effect), so this stays within the run; should it still take a
  // run's root frame, that run ends at once (RunRecord::cut).
  for (auto run = run_state(vm).runs.rbegin();
       run != run_state(vm).runs.rend() && run->frame_depth >= target.frame_count; ++run) {
    run->cut = true;
    run_state(vm).unwind_past_native = true;
  }
  cut_stacks(vm, target.stack_height, target.frame_count, vm.handlers.size());
  if (entry) {
    vm.handlers.resize(*entry);
  } else {
    const std::uint32_t level = target.frame_count;
    std::erase_if(vm.handlers, [level](const HandlerEntry& e) { return e.frame_count >= level; });
  }
  // Its entry gone, a continuation the clause left unresumed can never be resumed: a clause that
  // drops it at each turn of a loop must not leave a deep copy per turn for the collector, which
  // counts objects, not their size.
  if (Continuation* k = heap_get_mut_as<Continuation>(vm.heap, target.continuation);
      k != nullptr && !find_handler_entry(vm, k->entry_serial)) {
    release_copies(vm, *k);
  }
  if (vm.frames.empty()) return true;
  vm.frames.back().ip = target.resume_ip;
  st.push_back(result);
  return false;
}

} // namespace quorvex::machine

namespace quorvex {

void cut_stacks(Vm& vm, std::size_t stack_height, std::size_t frame_count,
                std::size_t handler_count) {
  vm.stack.truncate(stack_height);
  if (vm.handlers.size() > handler_count) vm.handlers.resize(handler_count);
  if (vm.frames.size() > frame_count) {
    // Each entry's clause frame is looked for among the frames that stay.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> ended;
    for (std::size_t x = frame_count; x < vm.frames.size(); ++x) {
      const CallFrame& frame = vm.frames[x];
      if (frame.kind == FrameKind::Boundary && frame.has_handler_index() &&
          frame.handler_index < vm.handlers.size())
        ended.emplace_back(vm.handlers[frame.handler_index].serial, frame.handler_index);
    }
    vm.frames.resize(frame_count);
    if (!ended.empty()) machine::end_resumptions(vm, ended);
  }
}

namespace {

// What became of a perform.
enum class PerformOutcome : std::uint8_t {
  // A clause frame was pushed, or the host handler's value.
  Done,
  // The handling entry lies below the run in progress (outside a native function that called
  // back into the language): nothing changed.
  OutsideRun,
};

// A clause that resumes in tail position, selected by the innermost entry (index i) with nothing
// installed above it, runs right above the perform: its value comes back there as the perform's,
// so nothing needs capturing, and a handler resuming each of a million performs stays one frame
// deep. The entry is busy meanwhile, as for any clause; the entries a captured computation would
// hold are exactly the ones above it, and there are none.
//
// The closure's single clause when it is plain (no guard, no pattern, no rest parameter) and
// takes `argc` arguments and the continuation: a call of it cannot be refused, so a perform may
// start it without capturing anything to put back.
const FunctionClause* plain_clause(const Vm& vm, HeapKey clause, std::size_t argc) {
  const Closure* closure = machine::live_closure(vm.heap, clause);
  if (closure == nullptr || closure->function.clauses().size() != 1) return nullptr;
  const FunctionClause& only = closure->function.clauses()[0];
  if (only.is_variadic || only.has_guard || !only.patterns.empty() || only.arity != argc + 1 ||
      only.body_prototype >= vm.prototypes.size()) {
    return nullptr;
  }
  return &only;
}

// Whether a clause may run in place for the entry installed at frame level `level`.
bool in_place_allowed(const Vm& vm, std::uint32_t level) {
  if (vm.frames.size() >= kMaxFrames) return false;
  // A resumption of an entry below that runs above the level would be captured, and that entry
  // busy until it goes on (Continuation::outer_entries): in place, that entry would stay free
  // and take the clause's own performs of its effect.
  for (std::size_t x = level; x < vm.frames.size(); ++x) {
    const CallFrame& frame = vm.frames[x];
    if (frame.kind == FrameKind::Boundary && frame.handler_index < vm.handlers.size())
      return false;
  }
  return true;
}

// Starts the clause's frame over its arguments, the top `argc` values of the stack.
void start_in_place(Vm& vm, std::size_t i, HeapKey clause, std::uint32_t body,
                    std::uint32_t locals, std::size_t argc) {
  ValueStack& st = vm.stack;
  const auto base = static_cast<std::uint32_t>(st.size() - argc);
  // The continuation's slot: the clause never reads it but in its Resume words.
  st.push_nils(locals - static_cast<std::uint32_t>(argc));
  CallFrame frame;
  frame.kind = FrameKind::InPlace;
  frame.handler_index = static_cast<std::uint32_t>(i);
  frame.base = base;
  frame.prototype = body;
  frame.closure = clause;
  frame.arg_count = static_cast<std::uint8_t>(argc + 1);
  vm.frames.push_back(frame);
  vm.handlers[i].active = 1;
}

// Notes on entry `i` that `clause`, plain with the body `only`, runs in place for `argc`
// arguments, and answers its local count.
std::uint32_t remember_in_place(Vm& vm, std::size_t i, HeapKey clause, const FunctionClause& only,
                                std::size_t argc) {
  HandlerEntry& entry = vm.handlers[i];
  entry.in_place_clause = clause;
  entry.in_place_argc = static_cast<std::uint32_t>(argc);
  entry.in_place_prototype = only.body_prototype;
  entry.in_place_locals =
      std::max<std::uint32_t>(vm.prototypes[only.body_prototype].local_count, only.arity);
  entry.captured_locals = 0;
  return entry.in_place_locals;
}

// The clause a dispatch map holds for an operation. A handler has a few clauses, and a form
// that installs it anew each time it runs finds its map's lookup cache empty: comparing a few
// names costs less than hashing the one sought.
const Value* clause_for(const ValueMap& map, Spur op) {
  constexpr std::size_t kScanned = 8;
  if (map.size() > kScanned) return map.find(Value::symbol(op));
  const Value* found = nullptr;
  map.for_each([&found, op](const Value& key, const Value& value) {
    if (key.tag == Tag::Symbol && key.as.spur == op) found = &value;
  });
  return found;
}

// perform_effect within the run in progress. A continuation captured here is resumable unless
// `resumable` says otherwise.
std::expected<PerformOutcome, VmError> perform_here(Vm& vm, EffectId id, Spur op,
                                                    std::vector<Value>& args, bool resumable) {
  // The arguments are off the stack: keep them alive while handlers allocate.
  RootScope roots(vm.heap);
  roots.add(std::span<const Value>(args));

  const bool program_handles =
      std::any_of(vm.handlers.begin(), vm.handlers.end(),
                  [id](const auto& e) { return e.effect_id == id && e.active == 0; });
  if (!program_handles) {
    auto it = vm.host_handlers.find(id);
    if (it == vm.host_handlers.end() || !it->second) {
      return std::unexpected(VmError::unhandled_effect(find_effect_name(vm, id), id));
    }
    // An extra reference: the handler may be replaced while it runs.
    std::shared_ptr<HostHandler> handler = it->second;
    std::expected<HandlerOutcome, VmError> outcome = handler->handle(vm, op, std::move(args));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Resume and abort alike: the answered value is the value of the perform.
    vm.stack.push_back(outcome->value);
    // The handler's answer was built with collection held off, as in a native; a loop whose only
    // allocations are such answers must still collect. The answer is on the stack, a root.
    collect_if_threshold_reached(vm.heap);
    return PerformOutcome::Done;
  }

  // The innermost non-active entry handles the perform.
  std::size_t i = vm.handlers.size();
  while (i-- > 0) {
    if (vm.handlers[i].effect_id == id && vm.handlers[i].active == 0) break;
  }
  if (machine::outside_current_run(vm, vm.handlers[i].frame_count)) {
    return PerformOutcome::OutsideRun;
  }
  std::optional<HeapKey> clause;
  if (HandlerEntry& entry = vm.handlers[i]; entry.dispatch_map) {
    if (entry.cached_clause.version != 0 && entry.cached_operation == op) {
      clause = entry.cached_clause;
    } else {
      const MapObject* table = heap_get_as<MapObject>(vm.heap, *entry.dispatch_map);
      if (table == nullptr)
        return std::unexpected(VmError::type_error("expected dispatch table map"));
      const Value* found = clause_for(table->map, op);
      if (found == nullptr || found->tag != Tag::Object) {
        return std::unexpected(VmError::unhandled_operation(
            find_effect_name(vm, id), std::string(vm.interner.resolve(op)), id));
      }
      clause = found->as.key;
      entry.cached_operation = op;
      entry.cached_clause = found->as.key;
      entry.clause_captures = 0;
    }
  } else {
    clause = entry.closure;
  }

  const FunctionClause* only = clause ? plain_clause(vm, *clause, args.size()) : nullptr;
  if (only != nullptr) {
    const Prototype& body = vm.prototypes[only->body_prototype];
    if (body.resumes_in_tail != 0 && resumable && i + 1 == vm.handlers.size() &&
        in_place_allowed(vm, vm.handlers[i].frame_count)) {
      const std::uint32_t locals = remember_in_place(vm, i, *clause, *only, args.size());
      // Room for the arguments and the clause's locals and frame, made while nothing has
      // changed (the arguments are rooted, the clause is held by its entry).
      machine::make_call_room(vm, locals, true, *clause);
      for (const Value& v : args)
        vm.stack.push_back(v);
      start_in_place(vm, i, *clause, only->body_prototype, locals, args.size());
      return PerformOutcome::Done;
    }
    if (body.ignores_continuation != 0) {
      // Nothing to capture for a clause that cannot resume: the stacks are cut as below, once
      // the room the clause's arguments take there is made.
      const HandlerEntry entry = vm.handlers[i];
      const std::size_t args_top = entry.stack_height + args.size() + 1;
      if (args_top > vm.stack.size())
        machine::make_call_room(vm, args_top - vm.stack.size(), false, *clause);
      cut_stacks(vm, entry.stack_height, entry.frame_count, machine::first_saved_entry(vm, i));
      vm.handlers[i].active = 1;
      const auto base = static_cast<std::uint32_t>(vm.stack.size());
      for (const Value& v : args)
        vm.stack.push_back(v);
      vm.stack.push_back(Value::nil());
      std::expected<void, VmError> called = machine::enter_closure(
          vm, *clause, base, static_cast<std::uint32_t>(args.size() + 1), machine::CallSite::Native);
      if (!called) return std::unexpected(std::move(called.error()));
      CallFrame& top = vm.frames.back();
      top.kind = FrameKind::AbortOnly;
      top.handler_index = static_cast<std::uint32_t>(i);
      top.abort_to =
          AbortTarget{HeapKey{}, entry.stack_height, entry.frame_count, entry.resume_ip};
      return PerformOutcome::Done;
    }
  }

  // A perform that no clause takes fails where it stands, with the suspended computation whole:
  // the error is the perform's, and a handler of `exn` that resumes gives the perform its value.
  if (!clause) return std::unexpected(VmError::type_error("handler closure is None"));
  std::size_t first_saved = i + 1;
  // A capture changes nothing on the machine before its copies are made, and what it copies is
  // on the stacks: one that finds no memory is made again after a collection. The continuation's
  // place among the arguments is made first, so that nothing fails once the stacks are cut.
  const HeapKey k = retry_after_collection(vm.heap, [&] {
    args.reserve(args.size() + 1);
    return machine::capture_continuation(vm, i, resumable, first_saved);
  });
  roots.add(k);
  const HandlerEntry entry = vm.handlers[i];
  vm.stack.truncate(entry.stack_height);
  if (vm.frames.size() > entry.frame_count) vm.frames.resize(entry.frame_count);
  vm.handlers.resize(first_saved);

  vm.handlers[i].active = 1;
  args.push_back(Value::object(k));
  std::expected<void, VmError> called = machine::call_closure(vm, *clause, args);
  if (!called) {
    // A refused clause call (its arity, its clauses, a key that names no closure) leaves the
    // computation as the perform found it. A guard's run that was cut by a clause return has
    // already taken the stacks past it: nothing is left to put back.
    VmError& e = called.error();
    // A perform carried out of the clause's guard is performed next by the run that holds its
    // handler, as the guard saw the stacks: this entry busy, so that it cannot take the perform
    // itself and run the guard again. Its continuation is never resumed.
    if (!machine::carries_pending_perform(vm, e) && !run_state(vm).unwind_past_native &&
        vm.handlers.size() == first_saved && vm.frames.size() == entry.frame_count &&
        vm.handlers[i].serial == entry.serial) {
      machine::undo_capture(vm, k, i);
      // An error that ended the clause's guard is then the perform's own, as at a compiled call.
      if (resumable) e.crossed_native = false;
    }
    return std::unexpected(std::move(e));
  }
  vm.frames.back().abort_to =
      AbortTarget{k, entry.stack_height, entry.frame_count, entry.resume_ip};
  return PerformOutcome::Done;
}

// The clause an entry takes the operation `op` with, when it is known without a lookup: its one
// closure, or the clause its dispatch map gave the last perform of `op` (a first perform of an
// operation looks it up on the general path). Inlined: called, it cost each perform that runs its
// clause in place 16 instructions of some 800.
[[gnu::always_inline]] inline bool known_clause(const HandlerEntry& entry, Spur op,
                                                HeapKey& clause) {
  if (entry.dispatch_map) {
    if (entry.cached_clause.version == 0 || entry.cached_operation != op) return false;
    clause = entry.cached_clause;
    return true;
  }
  if (!entry.closure) return false;
  clause = *entry.closure;
  return true;
}

// Whether two errors are described alike to the program: the fields their kind and display text
// are made of are equal.
bool same_description(const VmError& a, const VmError& b) {
  return a.kind == b.kind && a.a == b.a && a.b == b.b && a.has_name == b.has_name &&
         a.index == b.index && a.number == b.number && a.text == b.text && a.text2 == b.text2;
}

// The error that carries a pending perform out of the runs it cannot be handled in.
VmError pending_perform_error(const Vm& vm, EffectId id) {
  VmError e = VmError::unhandled_effect(find_effect_name(vm, id), id);
  e.crossed_native = true;
  return e;
}

} // namespace

bool plan_in_place(Vm& vm, Value effect, Spur op, std::size_t argc, std::size_t height,
                   InPlacePlan& plan) {
  if (vm.handlers.empty() || height < argc) return false;
  const std::size_t i = vm.handlers.size() - 1;
  const HandlerEntry& entry = vm.handlers[i];
  if (entry.active != 0 || entry.effect_key.version == 0) return false;
  // The global still holds the object the entry was installed for, so it names the same effect.
  const std::optional<std::uint32_t> slot = vm.find_global(effect.as.spur);
  if (!slot || *slot >= vm.globals.size()) return false;
  const Value named = vm.globals[*slot];
  if (named.tag != Tag::Object || !(named.as.key == entry.effect_key) ||
      machine::outside_current_run(vm, entry.frame_count)) {
    return false;
  }
  HeapKey clause{};
  if (!known_clause(entry, op, clause)) return false;
  if (!(entry.in_place_clause == clause) || entry.in_place_argc != argc) {
    const FunctionClause* only = plain_clause(vm, clause, argc);
    if (only != nullptr && vm.prototypes[only->body_prototype].resumes_in_tail != 0) {
      remember_in_place(vm, i, clause, *only, argc);
    } else {
      // Noted too: a clause that never runs in place is not examined at every perform.
      HandlerEntry& noted = vm.handlers[i];
      noted.in_place_clause = clause;
      noted.in_place_argc = static_cast<std::uint32_t>(argc);
      noted.in_place_locals = 0;
      noted.captured_locals = 0;
    }
  }
  // A clause that runs in place has at least its continuation's slot.
  if (vm.handlers[i].in_place_locals == 0 || !in_place_allowed(vm, entry.frame_count)) return false;
  plan.entry = static_cast<std::uint32_t>(i);
  plan.clause = clause;
  plan.prototype = vm.handlers[i].in_place_prototype;
  plan.locals = vm.handlers[i].in_place_locals;
  return true;
}

bool perform_in_place(Vm& vm, Value effect, Spur op, std::size_t argc) {
  InPlacePlan plan;
  if (!plan_in_place(vm, effect, op, argc, vm.stack.size(), plan)) return false;
  // The loop comes here when the stacks had no room: they grow before anything changes, the
  // arguments on the stack and the clause held by its entry.
  machine::make_call_room(vm, plan.locals - argc, true, plan.clause);
  start_in_place(vm, plan.entry, plan.clause, plan.prototype, plan.locals, argc);
  return true;
}

namespace {

// The local count of the clause the top entry `entry` takes `op` with, `clause` receiving it,
// when a perform of `argc` arguments may capture for it in perform_capturing's way: the clause is
// one plain closure that names its continuation other than as a tail resumption. The first
// perform examines the clause and notes it on the entry (closures never change and the entry
// keeps its clause alive), so a generator's later yields read the note; 0 otherwise.
[[gnu::always_inline]] inline std::uint32_t capturing_clause(Vm& vm, HandlerEntry& entry, Spur op,
                                                             std::size_t argc, HeapKey& clause) {
  if (!known_clause(entry, op, clause)) return 0;
  if (entry.in_place_clause == clause && entry.in_place_argc == argc &&
      entry.captured_locals != 0) [[likely]] {
    return entry.captured_locals;
  }
  const Closure* closure = machine::live_closure(vm.heap, clause);
  if (closure == nullptr || closure->function.clauses().size() != 1) return 0;
  const FunctionClause& only = closure->function.clauses()[0];
  const std::uint32_t body = only.body_prototype;
  // A clause that resumes in tail position or never names its continuation takes the general
  // path's own shortcuts.
  if (only.is_variadic || only.has_guard || !only.patterns.empty() || only.arity != argc + 1 ||
      body >= vm.prototypes.size() || vm.prototypes[body].resumes_in_tail != 0 ||
      vm.prototypes[body].ignores_continuation != 0) {
    return 0;
  }
  entry.in_place_clause = clause;
  entry.in_place_argc = static_cast<std::uint32_t>(argc);
  entry.in_place_prototype = body;
  entry.in_place_locals = 0;
  entry.captured_locals = std::max<std::uint32_t>(machine::local_count_of(vm, body), only.arity);
  return entry.captured_locals;
}

// perform_capturing once the top entry is known to be installed for the effect performed.
[[gnu::always_inline]] inline bool capture_for_top(Vm& vm, Spur op, std::size_t argc) {
  const std::size_t i = vm.handlers.size() - 1;
  HandlerEntry& entry = vm.handlers[i];
  const std::uint32_t h = entry.stack_height;
  const std::uint32_t f = entry.frame_count;
  const std::size_t n = vm.stack.size();
  if (entry.active != 0 || machine::outside_current_run(vm, f) || f == 0 ||
      vm.frames.size() != f || n < argc || n - argc < h || f >= kMaxFrames) {
    return false;
  }
  HeapKey clause{};
  const std::uint32_t locals = capturing_clause(vm, entry, op, argc, clause);
  if (locals == 0) return false;
  const std::uint32_t body = entry.in_place_prototype;
  ValueStack& st = vm.stack;
  // Stacks without room for the clause, or a copy that finds no memory, take the general way,
  // which makes room and copies before anything changes and collects when memory runs out.
  if ((h + locals > n && st.end() - st.top() < static_cast<std::ptrdiff_t>(h + locals - n)) ||
      vm.frames.full()) [[unlikely]]
    return false;

  // The capture: the values between the entry's height and the arguments, nothing else. The
  // arguments and those values stay on the stack, roots if the allocation collects (which may
  // move the clause's record: only copies of it are read from here on).
  const AbortTarget target{HeapKey{}, h, f, entry.resume_ip};
  Continuation* record = nullptr;
  const HeapKey key = machine::new_continuation(vm, entry, true, record);
  Continuation& k = *record;
  const std::size_t args_at = n - argc;
  k.bare = h < args_at ? 0 : 1;
  if (h < args_at) {
    RunState& rs = run_state(vm);
    if (!rs.spare_values.empty()) {
      k.values = std::move(rs.spare_values.back());
      rs.spare_values.pop_back();
    }
    // The record is garbage then: nothing refers to it.
    try {
      k.values.assign(st.data() + h, st.data() + args_at);
    } catch (const std::bad_alloc&) {
      return false;
    }
    heap_charge(vm.heap, k.values.size());
  }
  const CallFrame& top = vm.frames.back();
  k.handler_frame_prototype = top.prototype;
  k.handler_frame_ip = top.ip;
  k.handler_frame_closure = top.closure;
  k.perform_ip = top.ip;
  k.perform_prototype = top.prototype;

  // The clause's frame over the arguments, moved down to the entry's height; the continuation
  // and the other locals after them. They fit where the performing frame's values stood, or in
  // the room tested above.
  Value* const d = st.data();
  for (std::size_t x = 0; x < argc; ++x)
    d[h + x] = d[args_at + x];
  // Stored in place: a Value built and copied goes through a zeroed temporary, and a run of
  // nils through a call of memset.
  put_scalar(d[h + argc], Tag::Object, std::bit_cast<std::uint64_t>(key));
  for (std::size_t x = argc + 1; x < locals; ++x)
    put_scalar(d[h + x], Tag::Nil, 0);
  st.set_top(d + h + locals);
  CallFrame& frame = vm.frames.push_unchecked();
  frame.base = h;
  frame.prototype = body;
  frame.closure = clause;
  frame.arg_count = static_cast<std::uint8_t>(argc + 1);
  frame.abort_to = target;
  frame.abort_to.continuation = key;
  vm.handlers[i].active = 1;
  vm.handlers[i].clause_captures = 1;
  return true;
}

} // namespace

bool perform_capturing(Vm& vm, EffectId id, Spur op, std::size_t argc) {
  if (vm.handlers.empty() || vm.handlers.back().effect_id != id) return false;
  return capture_for_top(vm, op, argc);
}

bool perform_capturing_named(Vm& vm, Value effect, Spur op, std::size_t argc) {
  if (vm.handlers.empty()) return false;
  const HandlerEntry& entry = vm.handlers.back();
  // The global still holds the object the entry was installed for, so it names the same effect.
  const std::optional<std::uint32_t> slot = vm.find_global(effect.as.spur);
  if (entry.effect_key.version == 0 || !slot || *slot >= vm.globals.size()) return false;
  const Value named = vm.globals[*slot];
  if (named.tag != Tag::Object || !(named.as.key == entry.effect_key)) return false;
  return capture_for_top(vm, op, argc);
}

std::expected<void, VmError> perform_effect(Vm& vm, EffectId id, Spur op, std::vector<Value> args) {
  std::expected<PerformOutcome, VmError> r = perform_here(vm, id, op, args, true);
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r == PerformOutcome::Done) return {};
  // The run ends; the native function that started it passes the error on, and the run that
  // holds the entry performs the operation there (see raise_runtime_error).
  run_state(vm).pending_perform = RunState::PendingPerform{id, op, std::move(args)};
  return std::unexpected(pending_perform_error(vm, id));
}

bool raise_runtime_error(Vm& vm, VmError& error) {
  if (machine::carries_pending_perform(vm, error)) {
    // The continuation cannot return into the runs the perform came out of.
    RunState::PendingPerform pending = std::move(*run_state(vm).pending_perform);
    run_state(vm).pending_perform.reset();
    std::expected<PerformOutcome, VmError> r =
        perform_here(vm, pending.effect, pending.operation, pending.args, false);
    if (!r) {
      error = std::move(r.error());
      return raise_runtime_error(vm, error);
    }
    if (*r == PerformOutcome::Done) return true;
    run_state(vm).pending_perform = std::move(pending);
    return false;
  }

  // Only these kinds are offered: type, value, undefined variable, not callable, arity, index out
  // of bounds, division by zero, assertion failed, no matching clause.
  constexpr std::uint32_t kOffered = 0x38F3;
  const auto kind = static_cast<std::uint32_t>(error.kind);
  if (run_state(vm).run_aborting || kind >= 32 || ((kOffered >> kind) & 1) == 0) return false;
  // Interned once per machine: an error caught in a loop pays no hashing for them.
  auto interned = [&vm](std::size_t slot, std::string_view text) {
    std::uint32_t& held = run_state(vm).error_names[slot];
    if (held == 0) held = vm.interner.get_or_intern(text) + 1;
    return static_cast<Spur>(held - 1);
  };
  const Spur type_name = interned(0, "type");
  const Spur message_name = interned(1, "message");
  const Spur raise_name = interned(2, "raise");
  const Spur kind_name = interned(3 + kind, error.kind_name());

  HeapKey key = run_state(vm).last_error_map;
  if (heap_get_as<MapObject>(vm.heap, key) == nullptr ||
      !same_description(error, run_state(vm).last_error)) {
    Guarded<Value> message = alloc_string(vm.heap, to_string(error));
    if (!message) return false;
    RootScope roots(vm.heap);
    roots.add(*message);
    ValueMap map(next_random_keys());
    map.insert_mut(Value::keyword(type_name), Value::keyword(kind_name));
    map.insert_mut(Value::keyword(message_name), *message);
    // The pending map's references (the message) are roots if this collects.
    key = heap_alloc(vm.heap, HeapObject(MapObject{std::move(map)}));
    run_state(vm).last_error_map = key;
    run_state(vm).last_error = error;
  }

  // An exn entry outside this run takes the error once it has left the native function that
  // called back into the language; the continuation cannot return into that call. An offer made
  // while this one is out (in a clause's guard) takes a vector of its own.
  std::vector<Value> args = std::move(run_state(vm).offer_args);
  args.clear();
  args.reserve(2);
  args.push_back(Value::object(key));
  std::expected<PerformOutcome, VmError> r =
      perform_here(vm, kExnEffectId, raise_name, args, !error.crossed_native);
  args.clear();
  run_state(vm).offer_args = std::move(args);
  return r && *r == PerformOutcome::Done;
}

} // namespace quorvex
