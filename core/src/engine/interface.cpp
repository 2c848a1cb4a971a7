#include "engine/interface.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "compiler/adoption.hpp"
#include "compiler/compiler.hpp"
#include "prelude/stdlib.hpp"
#include "reader/reader.hpp"
#include "util/depth_guard.hpp"
#include "util/internal_error.hpp"
#include "vm/compiler_host.hpp"

namespace quorvex {

// ---------------------------------------------------------------------------------------------
// Errors

void format_engine_error(const EngineError& e, std::string& out) {
  switch (e.kind()) {
  case EngineError::Kind::Core:
    out += format_core_error(*e.as_core());
    return;
  case EngineError::Kind::Compile:
    out += "compile error: ";
    out += format_compile_failure(*e.as_compile());
    return;
  case EngineError::Kind::Runtime:
    format_runtime_error(*e.as_runtime(), out);
    return;
  }
}

std::string to_string(const EngineError& e) {
  std::string s;
  format_engine_error(e, s);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Evaluation

namespace {

// The heights of the machine's stacks when a form starts; every way out of the form that is not
// a success puts them back.
class StackMark {
public:
  explicit StackMark(Vm& vm)
      : vm_(vm), stack_(vm.stack.size()), frames_(vm.frames.size()), handlers_(vm.handlers.size()),
        exceptions_(std::uncaught_exceptions()) {}
  ~StackMark() {
    if (std::uncaught_exceptions() > exceptions_) restore();
  }
  StackMark(const StackMark&) = delete;
  StackMark& operator=(const StackMark&) = delete;

  void restore() { cut_stacks(vm_, stack_, frames_, handlers_); }

private:
  Vm& vm_;
  std::size_t stack_;
  std::size_t frames_;
  std::size_t handlers_;
  int exceptions_;
};

// The macro table, lent to a compiler for one form. It comes back to the machine when the loan
// ends by give_back() or by any exception. While it is lent, the macro roots hold its closures
// (and those the form defines); at rest the table is a root itself. The roots are filled before
// the table moves, so the return, which runs in a destructor, allocates nothing and cannot throw
// when memory has run out.
class MacroLoan {
public:
  MacroLoan(Vm& vm, Compiler& compiler)
      : vm_(vm), compiler_(compiler), roots_before_(vm.macro_roots.size()) {
    vm_.macro_roots.reserve(roots_before_ + vm_.macros.size());
    for (const auto& [name, closure] : vm_.macros)
      vm_.macro_roots.push_back(closure);
    compiler_.macros = std::move(vm_.macros);
    vm_.macros.clear();
  }
  ~MacroLoan() { give_back(); }
  MacroLoan(const MacroLoan&) = delete;
  MacroLoan& operator=(const MacroLoan&) = delete;

  void give_back() noexcept {
    if (returned_) return;
    returned_ = true;
    vm_.macros = std::move(compiler_.macros);
    compiler_.macros.clear();
    // A loan made while another was out (a host function that evaluates, called by an expander)
    // leaves the outer loan's roots in place.
    vm_.macro_roots.erase(vm_.macro_roots.begin() +
                              static_cast<std::ptrdiff_t>(roots_before_),
                          vm_.macro_roots.end());
  }

private:
  Vm& vm_;
  Compiler& compiler_;
  std::size_t roots_before_;
  bool returned_ = false;
};

} // namespace

namespace {

// The machine every bare machine is a copy of, built once per process and never run: building
// one interns every builtin's name, files its documentation and binds its global, where a copy
// takes the tables whole and reads the names' texts and the documentation in place. Never
// destroyed, so that a machine made while the process exits cannot find it gone.
const std::shared_ptr<const Vm>& bare_origin() {
  static const auto* const origin = new std::shared_ptr<const Vm>([] {
    std::unique_ptr<Vm> vm = vm_new();
    vm->macros.clear();
    vm->macro_roots.clear();
    return std::shared_ptr<const Vm>(std::move(vm));
  }());
  return *origin;
}

} // namespace

std::unique_ptr<Vm> vm_new_bare() { return vm_copy(bare_origin()); }

namespace {

std::expected<std::uint32_t, CompileFailure>
compile_once(Vm& vm, VmCompilerHost& host, const Form& form, std::optional<Compiler>& out) {
  emplace_compiler(out, host);
  MacroLoan loan(vm, *out);
  return compile_toplevel(*out, form);
}

// Compiles the form. Out of memory, a compilation that changed nothing in the machine (no
// expander ran, no macro or type was defined) is discarded and made again once the garbage is
// collected; one that did is not, as its expanders would run twice.
std::expected<std::uint32_t, CompileFailure>
compile_collecting(Vm& vm, VmCompilerHost& host, const Form& form, std::optional<Compiler>& out) {
  try {
    return compile_once(vm, host, form, out);
  } catch (const std::bad_alloc&) {
    if (host.changed_machine() || !collection_allowed(vm.heap)) throw;
  }
  out.reset();
  heap_collect_now(vm.heap);
  return compile_once(vm, host, form, out);
}

} // namespace

std::expected<Value, EngineError> compile_and_run(Vm& vm, const Form& form) {
  collect_code_if_due(vm);
  StackMark mark(vm);
  VmCompilerHost host(vm);
  std::optional<Compiler> compiled;
  std::expected<std::uint32_t, CompileFailure> top = compile_collecting(vm, host, form, compiled);
  if (!top) {
    // A failed macro expansion ran in the machine; leave nothing of it on the stacks.
    mark.restore();
    // The interrupt hook may have stopped a walk over a macro's result, which runs outside any
    // run: no run's end closes the abort that started.
    end_abort_outside_runs(vm);
    return std::unexpected(EngineError::compile(std::move(top.error())));
  }

  CompilerTables tables = take_compiler_tables(std::move(*compiled));
  for (auto& [name, entry] : tables.docstring_table) {
    vm.docs.insert_or_assign(name, std::move(entry));
  }

  // Planned after compiling: macro definitions install their prototypes while the form compiles,
  // and the compiler widened its closure words for exactly this placement. Nothing collects from
  // here until the top-level prototype runs.
  const std::vector<std::uint32_t> placement = next_prototype_indices(vm, tables.prototypes.size());
  const HandleMap handles = adopt_compiled_objects(vm.heap, std::move(tables.staging_heap),
                                                   std::move(tables.moved_objects));
  for (Prototype& proto : tables.prototypes) {
    if (!handles.empty()) remap_value_handles(proto, [&](HeapKey k) { return handles.find(k); });
    rebase_closure_operands(proto, placement);
    // A name this form reads before it has a global (a recursive or forward reference) gets a
    // reserved slot, so the read costs an index instead of a lookup by name on every run.
    link_global_reads(proto, [&](Spur name) { return reserve_global(vm, name); });
  }
  fixup_adopted_templates(vm.heap, placement, handles.inserted());

  for (std::size_t i = 0; i < tables.prototypes.size(); ++i) {
    if (add_prototype(vm, std::move(tables.prototypes[i])) != placement[i]) {
      throw InternalError("machine prototype table changed while adopting a form");
    }
  }

  std::expected<Value, RuntimeError> result = call_prototype(vm, placement.at(*top), {});
  if (!result) {
    mark.restore();
    return std::unexpected(EngineError::runtime(std::move(result.error())));
  }
  return *result;
}

namespace {

// A thread with too little native stack left is told so before anything starts, rather than
// failing inside with a nesting error for a text that nests nothing.
std::optional<EngineError> short_of_native_stack() {
  if (enough_native_stack()) return std::nullopt;
  return EngineError::runtime(
      RuntimeError{std::nullopt, VmError::native_stack_short(kNotEnoughNativeStack), {}});
}

} // namespace

EngineError read_failure(Vm& vm, CoreError error) {
  // The interrupt hook may have stopped the reading, which runs outside any run: no run's end
  // closes the abort that started.
  end_abort_outside_runs(vm);
  return EngineError::core(std::move(error));
}

namespace {

std::expected<Value, EngineError> run_forms(Vm& vm, const std::vector<Form>& forms) {
  Value last = Value::nil();
  for (const Form& form : forms) {
    // Between two forms nothing polls: millions of short forms (or a few that each copy a
    // literal of a gigabyte) would keep Ctrl-C waiting. A poll is cheap next to a form's
    // compilation; a text of one form, the usual host call, pays none.
    if (&form != &forms.front()) {
      if (std::optional<VmError> stop = poll_interrupt(vm)) {
        end_abort_outside_runs(vm);
        return std::unexpected(
            EngineError::runtime(RuntimeError{std::nullopt, std::move(*stop), {}}));
      }
    }
    std::expected<Value, EngineError> r = compile_and_run(vm, form);
    if (!r) return r;
    last = *r;
  }
  return last;
}

} // namespace

namespace {

// Reads the whole text before anything of it runs. Out of memory, the garbage that earlier runs
// left goes and the text is read again: reading changes nothing but its own forms.
std::expected<std::vector<Form>, CoreError> read_for_run(Vm& vm, std::string_view text,
                                                         Spur source) {
  return retry_after_collection(vm.heap,
                                [&] { return read_all(text, source, Spans::Keep, &vm); });
}

} // namespace

std::expected<Value, EngineError> eval_source(Vm& vm, std::string_view text, Spur source) {
  if (std::optional<EngineError> short_stack = short_of_native_stack())
    return std::unexpected(std::move(*short_stack));
  std::expected<std::vector<Form>, CoreError> forms = read_for_run(vm, text, source);
  if (!forms) return std::unexpected(read_failure(vm, std::move(forms.error())));
  return run_forms(vm, *forms);
}

namespace {

// The prelude's forms, read once per process: forms are immutable and may be shared between
// threads. Their spans name the source by the id a fresh machine gives "<stdlib>", which is the
// same in every machine built the same way; a machine where it differs reads the text itself.
struct PreludeForms {
  Spur source = 0;
  std::expected<std::vector<Form>, CoreError> forms;
};

const PreludeForms& prelude_forms(Spur source) {
  static const PreludeForms cached{source, read_all(stdlib_source(), source)};
  return cached;
}

} // namespace

std::expected<void, EngineError> load_prelude(Vm& vm) {
  if (std::optional<EngineError> short_stack = short_of_native_stack())
    return std::unexpected(std::move(*short_stack));
  const Spur source = vm.interner.get_or_intern("<stdlib>");
  const PreludeForms& cached = prelude_forms(source);
  std::expected<std::vector<Form>, CoreError> own;
  const std::expected<std::vector<Form>, CoreError>* forms = &cached.forms;
  if (cached.source != source) {
    own = read_all(stdlib_source(), source);
    forms = &own;
  }
  if (!*forms) return std::unexpected(EngineError::core(forms->error()));
  for (const Form& form : **forms) {
    std::expected<Value, EngineError> r = compile_and_run(vm, form);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (std::optional<std::uint32_t> id =
          vm.types.find_by_name(vm.interner.get_or_intern("ReduceSignal"));
      id && *id < vm.types.size()) {
    vm.reduce_signal_type = VariantTag::make(*id, 0);
  }
  return {};
}

MachineImage::MachineImage(Loader load) : load_(std::move(load)) {}

MachineImage::~MachineImage() = default;

std::expected<std::unique_ptr<Vm>, EngineError> MachineImage::make() {
  if (std::optional<EngineError> short_stack = short_of_native_stack())
    return std::unexpected(std::move(*short_stack));
  std::shared_ptr<const Vm> loaded;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!vm_) {
      // A load that fails is not kept: this call answers its error, the next one tries again.
      std::unique_ptr<Vm> vm = vm_new_bare();
      if (std::expected<void, EngineError> done = load_(*vm); !done)
        return std::unexpected(std::move(done.error()));
      // What only the load itself used (the prototypes of the top-level forms, the garbage of
      // macro expansions) goes now rather than be copied into every machine, each to collect
      // it again.
      std::vector<HeapKey> roots;
      vm->append_roots(roots);
      heap_collect(vm->heap, std::move(roots));
      freeze_functions(*vm);
      vm_ = std::move(vm);
    }
    loaded = vm_;
  }
  return vm_copy(std::move(loaded));
}

std::expected<std::unique_ptr<Vm>, EngineError> vm_with_prelude() {
  // Never destroyed, so that a thread making an engine while the process exits cannot find it
  // gone.
  static MachineImage* const image = new MachineImage(load_prelude);
  return image->make();
}

std::expected<Value, EngineError> vm_eval(Vm& vm, std::string_view text) {
  return eval_source(vm, text, vm.interner.get_or_intern("<eval>"));
}

std::expected<Value, EngineError> vm_eval_memo(Vm& vm, std::string_view text, ReadMemo& memo) {
  if (std::optional<EngineError> short_stack = short_of_native_stack())
    return std::unexpected(std::move(*short_stack));
  if (!memo.filled || memo.text != text) {
    if (text.size() > ReadMemo::kMaxText) return vm_eval(vm, text);
    if (memo.source == 0) memo.source = vm.interner.get_or_intern("<eval>");
    memo.filled = false;
    memo.forms.clear();
    std::expected<std::vector<Form>, CoreError> forms = read_for_run(vm, text, memo.source);
    if (!forms) return std::unexpected(read_failure(vm, std::move(forms.error())));
    memo.text.assign(text);
    memo.forms = std::move(*forms);
    memo.filled = true;
  }
  return run_forms(vm, memo.forms);
}

// ---------------------------------------------------------------------------------------------
// Globals, host functions and host handlers

void define_global_by_name(Vm& vm, std::string_view name, Value value) {
  define_global(vm, vm.interner.get_or_intern(name), value);
}

std::expected<std::uint32_t, EngineError>
define_host_function(Vm& vm, std::string_view name, std::shared_ptr<HostCallable> callable) {
  std::expected<std::uint32_t, VmError> index =
      register_host_function(vm, name, std::move(callable));
  if (!index) {
    return std::unexpected(
        EngineError::runtime(RuntimeError{std::nullopt, std::move(index.error()), {}}));
  }
  return *index;
}

namespace {

// Effect ids are never reused, and only a live effect object (or the machine itself, for the
// built-in effects) can perform one: a handler kept for an effect that was collected can never
// run again. A host that registers a handler for each effect it makes would otherwise keep every
// handler, and whatever each one holds, for the life of the engine.
void drop_handlers_of_dead_effects(Vm& vm) {
  std::unordered_set<EffectId> live{kExnEffectId, kConsoleEffectId, kRandomEffectId};
  if (std::optional<EffectId> pending = pending_perform_effect(vm)) live.insert(*pending);
  for (std::uint32_t i = 1; i < vm.heap.slots.size(); ++i) {
    const HeapSlot& slot = vm.heap.slots[i];
    if ((slot.version & 1) == 0) continue;
    if (const Effect* effect = slot.entry.object.get_if<Effect>()) live.insert(effect->id);
  }
  // Released once the table is consistent again: releasing a host's callable may run host code.
  std::vector<std::shared_ptr<HostHandler>> dropped;
  for (auto it = vm.host_handlers.begin(); it != vm.host_handlers.end();) {
    if (live.contains(it->first)) {
      ++it;
    } else {
      dropped.push_back(std::move(it->second));
      it = vm.host_handlers.erase(it);
    }
  }
}

} // namespace

std::expected<void, EngineError> register_host_handler(Vm& vm, std::string_view name,
                                                       std::shared_ptr<HostHandler> handler) {
  std::optional<EffectId> id = find_effect_id(vm, name);
  if (!id) {
    return std::unexpected(EngineError::runtime(
        RuntimeError{std::nullopt, VmError::type_error("effect not found"), {}}));
  }
  // Reviewed when the table has doubled since the last review, so that the walk over the heap
  // costs each registration a constant share.
  if (vm.host_handlers.size() >= vm.host_handler_review_at) {
    drop_handlers_of_dead_effects(vm);
    vm.host_handler_review_at = std::max<std::size_t>(64, 2 * vm.host_handlers.size());
  }
  vm.host_handlers.insert_or_assign(*id, std::move(handler));
  return {};
}

std::optional<EffectId> effect_id(const Vm& vm, std::string_view name) {
  return find_effect_id(vm, name);
}

} // namespace quorvex
