/*
 * Keeps, per name, a numbered lineage of the values that forms define or update, and evaluates
 * agent text against it. A `Journal` stores each lineage and shares a root set with the machine it
 * is bound to. `push_revision` appends a revision and roots its value, and `record_revision` adds
 * an equality check, the `name@N` global and the message. `classify_agent_form` picks out the
 * recording forms by syntax alone. `eval_agent` reads all forms first, binds the journal to the
 * machine, and only then runs and records each form, so values recorded later are rooted by the
 * machine.
 */
#include "engine/agent.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "reader/reader.hpp"
#include "value/equality.hpp"
#include "value/fault.hpp"
#include "value/keys.hpp"
#include "value/strings.hpp"

namespace quorvex {

// ---------------------------------------------------------------------------------------------
// The journal

Journal::Journal()
    : lineages_(0, NameHash{next_random_keys()}), roots_(std::make_shared<HostRootSet>()) {}

const NameLineage* Journal::find(std::string_view name) const {
  // The map is keyed by `std::string` with its own hash, so the lookup builds a string from the
  // view.
  auto it = lineages_.find(std::string(name));
  return it == lineages_.end() ? nullptr : &it->second;
}

std::optional<std::pair<std::uint32_t, std::optional<std::uint32_t>>>
push_revision(Journal& journal, std::string_view name, Value value,
              std::optional<std::uint32_t> source) {
  // A name containing "@" is refused, so no lineage is ever kept for a `name@N` global itself.
  if (name.find('@') != std::string_view::npos) return std::nullopt;
  auto [it, created] = journal.lineages_.try_emplace(std::string(name));
  NameLineage& lineage = it->second;
  if (created) lineage.name = std::string(name);
  // Post-increment: the first revision gets 1 and leaves `next_number` at 2.
  const std::uint32_t number = lineage.next_number++;
  std::optional<std::uint32_t> from = source;
  // Without a given source, a lineage whose last revision is 3 derives the new one from 3; a fresh
  // lineage derives from none.
  if (!from && !lineage.revisions.empty()) from = lineage.revisions.back().number;
  lineage.revisions.push_back(Revision{number, value, from});
  // The value is rooted through the shared set as well as stored, because the `Revision` alone
  // does not keep it alive on the heap.
  journal.roots_->values.push_back(value);
  return std::pair{number, from};
}

std::optional<std::uint32_t> latest_revision_number(const Journal& journal, std::string_view name) {
  const NameLineage* lineage = journal.find(name);
  if (lineage == nullptr || lineage->revisions.empty()) return std::nullopt;
  return lineage->revisions.back().number;
}

std::expected<void, EngineError> bind_journal(Vm& vm, Journal& journal) {
  // Already bound to this machine: nothing to register again.
  if (journal.machine_serial_ == vm.serial) return {};
  if (journal.machine_serial_ != 0 && journal.lineages_.empty()) {
    // Evaluations that recorded nothing left no value behind: the journal is as good as new and
    // may serve another machine. The old machine keeps only a weak hold on the old root set.
    journal.roots_ = std::make_shared<HostRootSet>();
    journal.machine_serial_ = 0;
  }
  if (journal.machine_serial_ != 0) {
    return std::unexpected(EngineError::runtime(RuntimeError{
        std::nullopt,
        VmError::value_error("this agent journal belongs to another engine: its revisions are "
                             "values of that engine"),
        {}}));
  }
  journal.machine_serial_ = vm.serial;
  // Weak holds left by journals that are gone are pruned first, so the machine's list does not
  // grow with each journal bound to it.
  std::erase_if(vm.host_root_sets, [](const auto& weak) { return weak.expired(); });
  vm.host_root_sets.push_back(journal.roots_);
  return {};
}

std::optional<std::string> record_revision(Vm& vm, Journal& journal, std::string_view name,
                                           Value value, std::optional<std::uint32_t> source) {
  if (const NameLineage* lineage = journal.find(name);
      lineage != nullptr && !lineage->revisions.empty()) {
    // A comparison cut short by depth counts as a change: recording once too often is harmless.
    Guarded<bool> same = values_equal(vm.heap, lineage->revisions.back().value, value);
    // An equal value records nothing, so evaluating `(def x 1)` twice keeps a single revision and
    // answers no message.
    if (same && *same) return std::nullopt;
  }
  auto pushed = push_revision(journal, name, value, source);
  // A refused name gets no global and no message.
  if (!pushed) return std::nullopt;
  const auto [number, from] = *pushed;
  const std::string revision_name = std::string(name) + "@" + std::to_string(number);
  // Only the revision global is bound here; `name` itself is whatever the form's own evaluation
  // left it.
  define_global_by_name(vm, revision_name, value);
  std::string message = "Recorded as " + revision_name;
  if (from) message += " (from " + std::string(name) + "@" + std::to_string(*from) + ")";
  message += ".";
  return message;
}

// ---------------------------------------------------------------------------------------------
// Classification

namespace {

// Searched linearly by `is_update_function`; the array size must match the count of names.
constexpr std::array<std::string_view, 13> kUpdateFunctions = {
    "pop",   "conj",   "disj",   "into",     "over",      "sett",      "assoc",
    "merge", "update", "dissoc", "assoc-in", "update-in", "merge-with"};

// The text of a symbol without a namespace part; none for anything else.
std::optional<std::string_view> bare_symbol(const Form& form) {
  const Form& f = form.peeled();
  if (!f.is(Form::Kind::Symbol) || f.ns().has_value()) return std::nullopt;
  return f.name();
}

bool names_update_function(const Form& form) {
  std::optional<std::string_view> name = bare_symbol(form);
  return name && is_update_function(*name);
}

AgentForm other() {
  return AgentForm{};
}

AgentForm named(AgentFormKind kind, std::string_view name) {
  return AgentForm{kind, std::string(name)};
}

} // namespace

bool is_update_function(std::string_view name) {
  return std::find(kUpdateFunctions.begin(), kUpdateFunctions.end(), name) !=
         kUpdateFunctions.end();
}

bool targets_last_argument(std::string_view name) {
  return name == "over" || name == "sett";
}

AgentForm classify_agent_form(const Form& form) {
  const Form& list = form.peeled();
  if (!list.is(Form::Kind::List)) return other();
  const FormVec& items = list.items();
  if (items.size() == 0) return other();
  std::optional<std::string_view> head = bare_symbol(items[0]);
  if (!head) return other();
  const std::size_t n = items.size();

  // `(def x 1)` and `(defn f ...)` give Define with the second item's name, when it is a bare
  // symbol.
  if (*head == "def" || *head == "defn") {
    if (n < 2) return other();
    std::optional<std::string_view> name = bare_symbol(items[1]);
    return name ? named(AgentFormKind::Define, *name) : other();
  }
  // `(-> m (assoc :k 1))` gives Thread "m", because the last step's head is an update function; a
  // last step that is a bare symbol such as `pop` counts too.
  if (*head == "->" || *head == "->>") {
    if (n < 3) return other();
    std::optional<std::string_view> name = bare_symbol(items[1]);
    if (!name) return other();
    // Only the last step decides.
    const Form& last = items[n - 1].peeled();
    bool updates = names_update_function(last);
    if (!updates && last.is(Form::Kind::List) && last.items().size() > 0) {
      updates = names_update_function(last.items()[0]);
    }
    return updates ? named(AgentFormKind::Thread, *name) : other();
  }
  // Here the recorded name is the last item: `(+>> a b m)` gives Thread "m".
  if (*head == "+>>") {
    if (n < 3) return other();
    std::optional<std::string_view> name = bare_symbol(items[n - 1]);
    return name ? named(AgentFormKind::Thread, *name) : other();
  }
  // Only an argument shaped as the two-item list `(quote x)` with bare symbols matches;
  // `(revisions x)` is left to ordinary evaluation.
  if (*head == "revisions") {
    if (n != 2) return other();
    const Form& quoted = items[1].peeled();
    if (!quoted.is(Form::Kind::List) || quoted.items().size() != 2) return other();
    std::optional<std::string_view> quote = bare_symbol(quoted.items()[0]);
    std::optional<std::string_view> name = bare_symbol(quoted.items()[1]);
    if (!quote || *quote != "quote" || !name) return other();
    return named(AgentFormKind::Revisions, *name);
  }
  if (is_update_function(*head)) {
    if (n < 2) return other();
    // `(assoc m :k 1)` names "m" from the second item, while `(over a b m)` names "m" from the
    // last.
    const Form& target = targets_last_argument(*head) ? items[n - 1] : items[1];
    std::optional<std::string_view> name = bare_symbol(target);
    return name ? named(AgentFormKind::Update, *name) : other();
  }
  return other();
}

// ---------------------------------------------------------------------------------------------
// Evaluation

namespace {

std::expected<Value, EngineError> lift(Guarded<Value> r) {
  // A heap failure becomes a runtime error without a span or trace.
  if (r) return *r;
  return std::unexpected(
      EngineError::runtime(RuntimeError{std::nullopt, to_vm_error(r.error()), {}}));
}

// The answer of `(revisions 'name)`: nil when nothing was recorded, else a vector of
// {:index N :name "name@N" :value v} maps in recording order. What is built stays rooted by
// `scope` until the evaluation returns.
std::expected<Value, EngineError> revisions_answer(Vm& vm, const Journal& journal,
                                                   std::string_view name, RootScope& scope) {
  const NameLineage* lineage = journal.find(name);
  // Nil, not an empty vector, marks a name that was never recorded.
  if (lineage == nullptr) return Value::nil();
  // The three keywords are interned once for all revisions.
  const Value k_index = Value::keyword(vm.interner.get_or_intern("index"));
  const Value k_name = Value::keyword(vm.interner.get_or_intern("name"));
  const Value k_value = Value::keyword(vm.interner.get_or_intern("value"));
  ValueVector maps;
  // The journal cannot change while this evaluation holds it, so walking its revisions across
  // allocations is safe; each string and map made is rooted before the next allocation.
  for (const Revision& revision : lineage->revisions) {
    std::expected<Value, EngineError> text =
        lift(alloc_string(vm.heap, std::string(name) + "@" + std::to_string(revision.number)));
    if (!text) return text;
    scope.add(*text);
    const std::array<Value, 6> pairs = {
        k_index, Value::from_int(revision.number), k_name, *text, k_value, revision.value};
    Guarded<ValueMap> map = build_map_from_pairs(vm.heap, pairs);
    if (!map) return lift(std::unexpected(map.error()));
    const Value entry = Value::object(heap_alloc(vm.heap, HeapObject(MapObject{std::move(*map)})));
    scope.add(entry);
    // `push_back` answers a new vector, hence the assignment; the entries are already rooted by
    // `scope`.
    maps = maps.push_back(entry);
  }
  return Value::object(heap_alloc(vm.heap, HeapObject(SeqObject{std::move(maps), true})));
}

} // namespace

std::expected<std::vector<AgentResult>, EngineError> eval_agent(Vm& vm, std::string_view text,
                                                                Spur source, Journal& journal) {
  // As eval_source reads: out of memory, once more after a collection.
  std::expected<std::vector<Form>, CoreError> forms = retry_after_collection(
      vm.heap, [&] { return read_all(text, source, Spans::Keep, &vm); });
  // A text that does not read leaves the journal unbound, so a failed read never ties it to this
  // machine.
  if (!forms) return std::unexpected(read_failure(vm, std::move(forms.error())));
  // Binding comes before any form compiles, so a journal of another machine fails with nothing of
  // the text run.
  if (std::expected<void, EngineError> bound = bind_journal(vm, journal); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  std::vector<AgentResult> results;
  // An empty text still answers exactly one result.
  if (forms->empty()) {
    results.push_back(AgentResult{Value::nil(), std::nullopt});
    return results;
  }
  // Results of earlier forms stay alive while later forms run.
  RootScope scope(vm.heap);
  for (const Form& form : *forms) {
    const AgentForm kind = classify_agent_form(form);
    // Answered from the journal without compiling, so `revisions` needs no global of that name.
    if (kind.kind == AgentFormKind::Revisions) {
      std::expected<Value, EngineError> answer = revisions_answer(vm, journal, kind.name, scope);
      if (!answer) return std::unexpected(std::move(answer.error()));
      scope.add(*answer);
      results.push_back(AgentResult{*answer, std::nullopt});
      continue;
    }
    // Recording follows a successful run, so what is recorded is the form's result; a failing form
    // stops here and records nothing.
    std::expected<Value, EngineError> value = compile_and_run(vm, form);
    if (!value) return std::unexpected(std::move(value.error()));
    scope.add(*value);
    std::optional<std::string> lineage;
    switch (kind.kind) {
    case AgentFormKind::Define:
      // Without a source, `push_revision` derives from the name's last revision: after `(def m 1)`
      // and then `(def m 2)`, the message is "Recorded as m@2 (from m@1)."
      lineage = record_revision(vm, journal, kind.name, *value, std::nullopt);
      break;
    case AgentFormKind::Update:
    case AgentFormKind::Thread:
      // The source is read before the new revision is pushed, so it names the revision the update
      // started from.
      lineage = record_revision(vm, journal, kind.name, *value,
                                latest_revision_number(journal, kind.name));
      break;
    default:
      break;
    }
    results.push_back(AgentResult{*value, std::move(lineage)});
  }
  return results;
}

} // namespace quorvex
