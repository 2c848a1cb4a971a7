// The prototype table: where prototypes are stored and reused, the collection of the code that
// nothing can run any more, and the views of the prototypes that the run loop reads.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bytecode/instruction.hpp"
#include "vm/code_checks.hpp"
#include "vm/code_table.hpp"
#include "vm/fusion.hpp"
#include "vm/vm.hpp"

namespace quorvex {

using machine::run_state;
using machine::RunState;

std::uint32_t add_prototype(Vm& vm, Prototype prototype) {
  Vm::PrototypeSlot slot;
  slot.live = true;
  for (const Instruction& ins : prototype.code) {
    if (ins.op_byte() == static_cast<std::uint8_t>(Opcode::MakeClosure))
      slot.children.push_back(ins.ab());
    if (ins.op_byte() == static_cast<std::uint8_t>(Opcode::HandlerSite))
      slot.writes_constants = true;
  }
  ++vm.prototypes_added;
  if (vm.free_prototypes.empty()) {
    auto index = static_cast<std::uint32_t>(vm.prototypes.size());
    vm.prototypes.push_back(std::move(prototype));
    vm.prototype_slots.push_back(std::move(slot));
    return index;
  }
  const std::uint32_t index = vm.free_prototypes.back();
  vm.free_prototypes.pop_back();
  vm.prototypes[index] = std::move(prototype);
  vm.prototype_slots[index] = std::move(slot);
  // Views past the end are made on first use; one already there described the freed prototype.
  if (index < run_state(vm).prototype_views.size()) machine::remake_prototype_view(vm, index);
  return index;
}

std::vector<std::uint32_t> next_prototype_indices(const Vm& vm, std::size_t count) {
  std::vector<std::uint32_t> out;
  out.reserve(count);
  for (auto it = vm.free_prototypes.rbegin(); it != vm.free_prototypes.rend() && out.size() < count;
       ++it)
    out.push_back(*it);
  for (auto next = static_cast<std::uint32_t>(vm.prototypes.size()); out.size() < count; ++next)
    out.push_back(next);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Prototypes and the collector

namespace {

// Marks prototype `index` and everything it makes closures of, adding their constants to the
// work list. Freed and already marked positions are skipped.
bool mark_one_prototype(Vm& vm, std::uint32_t index, std::vector<HeapKey>& work) {
  if (index >= vm.prototype_slots.size()) return false;
  Vm::PrototypeSlot& slot = vm.prototype_slots[index];
  if (!slot.live || slot.marked) return false;
  slot.marked = true;
  // A constant table read from the origin holds keys of this machine's heap all the same: a
  // copy keeps every object at the key the origin gave it.
  for (const Value& v : prototype_home(vm, index).prototypes[index].constants)
    append_value_root(work, v);
  return true;
}

const std::vector<std::uint32_t>& children_of(const Vm& vm, std::uint32_t index) {
  return prototype_home(vm, index).prototype_slots[index].children;
}

void mark_prototype(Vm& vm, std::uint32_t index, std::vector<HeapKey>& work) {
  if (!mark_one_prototype(vm, index, work) || children_of(vm, index).empty()) return;
  std::vector<std::uint32_t> pending = children_of(vm, index);
  while (!pending.empty()) {
    const std::uint32_t i = pending.back();
    pending.pop_back();
    if (!mark_one_prototype(vm, i, work)) continue;
    const std::vector<std::uint32_t>& children = children_of(vm, i);
    pending.insert(pending.end(), children.begin(), children.end());
  }
}

void mark_function(Vm& vm, const FunctionRef& function, std::vector<HeapKey>& work) {
  for (const FunctionClause& clause : function.clauses()) {
    mark_prototype(vm, clause.body_prototype, work);
    if (clause.has_guard != 0) mark_prototype(vm, clause.guard_prototype, work);
  }
}

void free_prototype(Vm& vm, std::uint32_t index) {
  vm.prototypes[index] = Prototype();
  vm.prototype_slots[index] = Vm::PrototypeSlot();
  if (index < run_state(vm).prototype_views.size())
    run_state(vm).prototype_views[index] = RunState::PrototypeView();
  if (index < run_state(vm).plain_functions.size())
    run_state(vm).plain_functions[index] = FunctionRef();
  run_state(vm).patched_code.erase(index);
  run_state(vm).trapped_positions.erase(index);
  ++vm.prototypes_freed;
}

} // namespace

void Vm::begin_collection(std::vector<HeapKey>& work) {
  for (const CallFrame& f : frames)
    mark_prototype(*this, f.prototype, work);
  for (const HandlerEntry& e : handlers) {
    if (e.closure) mark_prototype(*this, e.handler_prototype, work);
  }
  for (std::uint32_t index : prototype_pins)
    mark_prototype(*this, index, work);
  mark_prototype(*this, machine::run_state(*this).walk_prototype, work);
}

void Vm::trace_code(const HeapObject& object, std::vector<HeapKey>& work) {
  if (const Closure* c = object.get_if<Closure>()) {
    mark_function(*this, c->function, work);
  } else if (const ClosureTemplate* t = object.get_if<ClosureTemplate>()) {
    mark_function(*this, t->function, work);
  } else if (const Continuation* k = object.get_if<Continuation>()) {
    for (const auto& f : k->frames)
      mark_prototype(*this, f.prototype, work);
    for (const auto& e : k->handlers) {
      if (e.closure) mark_prototype(*this, e.handler_prototype, work);
    }
    mark_prototype(*this, k->handler_frame_prototype, work);
    mark_prototype(*this, k->perform_prototype, work);
  }
}

void Vm::abandon_collection() noexcept {
  for (PrototypeSlot& slot : prototype_slots)
    slot.marked = false;
}

void Vm::end_collection() {
  // The sweep after this may free a closure the run loop's call caches name, or its prototype.
  run_state_.clear_call_caches();
  bool freed = false;
  std::uint32_t live = 0;
  for (std::size_t i = 0; i < prototype_slots.size(); ++i) {
    PrototypeSlot& slot = prototype_slots[i];
    if (slot.marked) {
      slot.marked = false;
      ++live;
    } else if (slot.live) {
      free_prototype(*this, static_cast<std::uint32_t>(i));
      freed = true;
    }
  }
  prototypes_added = 0;
  prototypes_live = live;
  if (!freed) return;
  // Freed positions at the end leave the table; the others wait for reuse, lowest first.
  std::size_t n = prototype_slots.size();
  while (n > 0 && !prototype_slots[n - 1].live)
    --n;
  prototypes.resize(n);
  prototype_slots.resize(n);
  if (run_state_.prototype_views.size() > n) run_state_.prototype_views.resize(n);
  if (run_state_.plain_functions.size() > n) run_state_.plain_functions.resize(n);
  free_prototypes.clear();
  for (std::size_t i = n; i-- > 0;) {
    if (!prototype_slots[i].live) free_prototypes.push_back(static_cast<std::uint32_t>(i));
  }
  run_state_.last_boundary_code = nullptr;
  std::erase_if(run_state_.boundary_code, [&](const auto& entry) {
    const auto index = static_cast<std::size_t>(entry.first >> 32);
    return index >= n || !prototype_slots[index].live;
  });
}

void collect_code_if_due(Vm& vm) {
  const std::uint64_t due =
      std::max({std::uint32_t{1024}, vm.prototypes_live, vm.heap.live_count / 4});
  if (vm.prototypes_added < due && !vm.heap.stress) return;
  if (vm.heap.native_depth != 0 || vm.heap.root_source == nullptr) return;
  std::vector<HeapKey> roots;
  vm.append_roots(roots);
  heap_collect(vm.heap, std::move(roots));
}

namespace machine {

void remake_prototype_view(Vm& vm, std::uint32_t index) {
  run_state(vm).prototype_views[index] = make_prototype_view(vm, index);
}

const RunState::PrototypeView& refresh_prototype_views(Vm& vm, std::uint32_t index) {
  if (index >= vm.prototypes.size()) internal_error("prototype index outside the table");
  for (std::size_t i = run_state(vm).prototype_views.size(); i < vm.prototypes.size(); ++i) {
    run_state(vm).prototype_views.push_back(make_prototype_view(vm, static_cast<std::uint32_t>(i)));
  }
  return run_state(vm).prototype_views[index];
}

const Instruction* boundary_code(Vm& vm, std::uint32_t prototype, std::uint32_t stop_ip) {
  const RunState::PrototypeView& view = prototype_view(vm, prototype);
  const std::uint32_t size = view.code_size + view.patched;
  if (stop_ip >= size) return view.plain; // never reached: the frame runs its code unchanged
  const std::uint64_t key = (static_cast<std::uint64_t>(prototype) << 32) | stop_ip;
  RunState& rs = run_state(vm);
  if (rs.last_boundary_code != nullptr && rs.last_boundary_key == key) return rs.last_boundary_code;
  const Instruction* code = nullptr;
  if (auto it = rs.boundary_code.find(key); it != rs.boundary_code.end()) {
    code = it->second.get();
  } else {
    // Threaded like an ordinary frame's code, from the checked words with the stop word in
    // place: no fused word then takes the stop point into its sequence, since the stop word
    // matches none.
    auto copy = std::make_unique<Instruction[]>(size);
    for (std::uint32_t i = 0; i < size; ++i)
      copy[i] = view.plain[i];
    copy[stop_ip] = Instruction(kStopWord);
    std::unique_ptr<Instruction[]> threaded =
        thread_code(copy.get(), view.code_size, view.patched,
                    static_cast<std::uint32_t>(vm.globals.size()),
                    std::span<const Value>(view.constants, view.constant_count),
                  run_state(vm).fast_forms);
    code = threaded.get();
    rs.boundary_code.emplace(key, std::move(threaded));
  }
  rs.last_boundary_key = key;
  rs.last_boundary_code = code;
  return code;
}

bool is_trap(const Vm& vm, std::uint32_t prototype, std::uint32_t position) {
  auto it = run_state(vm).trapped_positions.find(prototype);
  if (it == run_state(vm).trapped_positions.end()) return false;
  return std::find(it->second.begin(), it->second.end(), position) != it->second.end();
}

} // namespace machine

} // namespace quorvex
