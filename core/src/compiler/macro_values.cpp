/*
 * Converts between reader forms and machine values for macros, in both directions.
 * form_to_value_for_macro hands a form to convert_form with a MachineDestination, which interns
 * qualified names, allocates strings and objects on the machine heap, makes keys canonical, and
 * roots every value it makes in the caller's RootScope. value_to_form walks a heap value
 * recursively through MacroResult, reusing the forms of seqs, maps and sets already seen by heap
 * key. Values that have no reader form fail with InvalidMacroResult. Qualified names round-trip:
 * intern_qualified_in joins namespace and name with "/", and name_form splits them again at the
 * first slash.
 */
#include "compiler/macro_values.hpp"

#include <string>

#include "compiler/compiler_internal.hpp"
#include "util/depth_guard.hpp"
#include "value/keys.hpp"
#include "value/strings.hpp"
#include "value/walk_memo.hpp"

namespace quorvex {

namespace {

// Every failure here has the InvalidMacroResult kind and no span, since a value made by a macro
// has no source position.
CompileFailure invalid_result(const char* text) {
  return CompileFailure::make(CompileErrorKind::Tag::InvalidMacroResult, text, std::nullopt);
}

// An unqualified name is interned as it is; a qualified one becomes "ns/name", so namespace "a"
// with name "b/c" interns "a/b/c", which name_form splits back into the same parts.
Spur intern_qualified_in(Interner& interner, const NameView& name) {
  if (!name.ns) return interner.get_or_intern(name.name);
  std::string text;
  text.reserve(name.ns->size() + 1 + name.name.size());
  text.append(*name.ns).append("/").append(name.name);
  return interner.get_or_intern(text);
}

// The machine's heap: every object new, and rooted, since a collection may run while later parts
// are converted.
class MachineDestination final : public FormDestination {
public:
  MachineDestination(Interner& interner, Heap& heap, RootScope& roots)
      : interner_(interner), heap_(heap), roots_(roots) {}
  Spur intern(const NameView& name) override { return intern_qualified_in(interner_, name); }
  Guarded<Value> string(std::string_view text) override {
    return rooted(alloc_string(heap_, text));
  }
  Guarded<Value> object(HeapObject object) override {
    return rooted(Value::object(heap_alloc(heap_, std::move(object))));
  }
  Guarded<Value> key(Value v) override { return rooted(canonical_key(heap_, v)); }
  bool interrupted() override { return walk_interrupted(heap_); }

private:
  // Only a Guarded that holds a value is rooted; a failure is passed through unchanged.
  Guarded<Value> rooted(Guarded<Value> v) {
    if (v) roots_.add(*v);
    return v;
  }

  Interner& interner_;
  Heap& heap_;
  RootScope& roots_;
};

// "a/b/c": namespace a, name b/c; "/" alone is the name "/"; "/x" and "x/" have an empty part.
Form name_form(std::string_view text, bool keyword) {
  std::size_t slash = text.find('/');
  if (text == "/" || slash == std::string_view::npos) {
    return keyword ? Form::keyword(SharedText(text)) : Form::symbol(SharedText(text));
  }
  SharedText ns(text.substr(0, slash));
  SharedText name(text.substr(slash + 1));
  return keyword ? Form::keyword(std::move(name), std::move(ns))
                 : Form::symbol(std::move(name), std::move(ns));
}

struct MacroResult {
  const Heap& heap;
  const Interner& interner;
  // The forms of the collections converted so far, by key (see WalkMemo): a result that shares
  // its parts ([v v] nested forty times) becomes a form that shares them too, with one node per
  // object rather than one per path.
  WalkMemo<HeapKey, Form, HeapKeyHash> done{};

  CompileOr<Form> convert(const Value& v) {
    // Before each value is converted, the nesting depth and the walk monitor are checked, so a
    // deeply nested or very long walk ends with an error instead of recursing without bound.
    DepthGuard guard;
    if (!guard) return std::unexpected(invalid_result("value nested too deeply"));
    // A result that shares its parts ([v v] nested forty times) becomes a form with one node per
    // path, far more than the objects: the walk monitor may stop it.
    if (walk_interrupted(heap)) return std::unexpected(invalid_result("interrupted"));
    switch (v.tag) {
    case Tag::Nil:
      return Form::nil();
    case Tag::Bool:
      // Only the low bit of the stored boolean is read.
      return Form::boolean(v.as.boolean & 1);
    case Tag::Int:
      return Form::integer(v.as.integer);
    case Tag::Float:
      return Form::floating(v.as.floating);
    case Tag::Ratio:
      return Form::ratio(v.as.ratio.num, v.as.ratio.den);
    case Tag::Symbol:
    case Tag::Keyword: {
      auto text = interner.try_resolve(v.as.spur);
      // An id the interner cannot resolve is thrown as an internal error, not returned as a macro
      // failure.
      if (!text) throw InternalError("symbol id unknown to the interner");
      return name_form(*text, v.tag == Tag::Keyword);
    }
    case Tag::NativeFn:
      return std::unexpected(invalid_result("cannot convert native function to AST"));
    case Tag::Object:
      return convert_object(v.as.key);
    }
    // A tag outside the cases above gives nil.
    return Form::nil();
  }

  CompileOr<Form> convert_object(HeapKey key) {
    const HeapObject* o = heap_get(heap, key);
    // A key that the heap does not resolve fails as an invalid reference.
    if (o == nullptr) return std::unexpected(invalid_result("invalid heap reference"));
    switch (o->kind()) {
    case ObjectKind::Seq:
    case ObjectKind::Map:
    case ObjectKind::Set: {
      // Only seqs, maps and sets go through the memo. enter() returns a mark; a key that is
      // already kept returns its stored form, and otherwise the new form is kept under that key
      // with the mark. Every other kind is converted again at each occurrence.
      const std::uint64_t mark = done.enter();
      if (const Form* f = done.find(key)) return *f;
      QV_TRY_ASSIGN(Form f, convert_payload(*o));
      done.keep(key, mark, f);
      return f;
    }
    default:
      return convert_payload(*o);
    }
  }

  CompileOr<Form> convert_payload(const HeapObject& object) {
    const HeapObject* o = &object;
    switch (o->kind()) {
    case ObjectKind::String:
      return Form::string(o->get_if<StringObject>()->text.view());
    case ObjectKind::Seq: {
      // Copied: converting the elements does not touch the heap, but the copy is O(1) anyway.
      const SeqObject seq = *o->get_if<SeqObject>();
      FormVec items;
      // Elements keep their order, and the first element that fails ends the whole conversion.
      for (const Value& element : seq.items) {
        QV_TRY_ASSIGN(Form f, convert(element));
        items.push_back_mut(std::move(f));
      }
      return seq.is_vector ? Form::vector(std::move(items)) : Form::list(std::move(items));
    }
    case ObjectKind::Map: {
      const ValueMap map = o->get_if<MapObject>()->map;
      FormMap out(next_random_keys());
      // Entries are converted in the map's iteration order, the key before the value, and a
      // failure in either ends the conversion.
      for (const auto& entry : map) {
        QV_TRY_ASSIGN(Form k, convert(entry.first));
        QV_TRY_ASSIGN(Form val, convert(entry.second));
        out.insert_mut(std::move(k), std::move(val));
      }
      return Form::map(std::move(out));
    }
    case ObjectKind::Set: {
      const ValueSet set = o->get_if<SetObject>()->set;
      FormSet out(next_random_keys());
      for (const Value& element : set) {
        QV_TRY_ASSIGN(Form f, convert(element));
        out.insert_mut(std::move(f));
      }
      return Form::set(std::move(out));
    }
    case ObjectKind::KeyBox:
      // A key box converts as the value it holds, so the box leaves no trace in the form.
      return convert(o->get_if<KeyBox>()->value);
    case ObjectKind::Regex:
      return Form::regex(o->get_if<RegexObject>()->regex);
    case ObjectKind::Closure:
      // Closures, closure templates, continuations, atoms, optics, effects and variants have no
      // reader form, so each of them fails with a message that names its kind.
      return std::unexpected(invalid_result("cannot convert closure to AST"));
    case ObjectKind::ClosureTemplate:
      return std::unexpected(invalid_result("cannot convert closure template to AST"));
    case ObjectKind::Continuation:
      return std::unexpected(invalid_result("cannot convert continuation to AST"));
    case ObjectKind::Atom:
      return std::unexpected(invalid_result("cannot convert atom to AST"));
    case ObjectKind::Optic:
      return std::unexpected(invalid_result("cannot convert optic to AST"));
    case ObjectKind::Effect:
      return std::unexpected(invalid_result("cannot convert effect to AST"));
    case ObjectKind::Variant:
      return std::unexpected(invalid_result("cannot convert variant to AST"));
    }
    // A kind outside the cases above is treated as a bad reference.
    return std::unexpected(invalid_result("invalid heap reference"));
  }
};

} // namespace

std::expected<Value, CompileFailure> form_to_value_for_macro(Interner& interner, Heap& heap,
                                                             const Form& form, RootScope& roots) {
  // The destination lives only for this call, but the values it allocates stay rooted in the
  // caller's `roots`.
  MachineDestination to(interner, heap, roots);
  return convert_form(to, form);
}

std::expected<Form, CompileFailure> value_to_form(const Heap& heap, const Interner& interner,
                                                  const Value& value) {
  // Each call gets a fresh MacroResult, so the memo shares forms only within one converted value.
  MacroResult result{heap, interner};
  return result.convert(value);
}

} // namespace quorvex
