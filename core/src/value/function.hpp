// The function record every closure and closure template holds, and the parameter patterns
// through which multi-clause functions, `match` clause functions and data-type predicates pick a
// clause.
//
// The compiler builds these records; the machine's call path reads them. They hold no Value and
// no HeapKey: literal patterns, map keys and defaults are indices into the constant table of the
// clause's own body prototype, and prototypes are named by index. The collector therefore has
// nothing to trace inside a FunctionRef.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace quorvex {

struct MapPatternEntry;
struct MapPatternDefault;

// A parameter pattern. One record type with a kind tag; each kind reads only its own fields.
struct Pattern {
  enum class Kind : std::uint8_t {
    Bind = 0,     // slot
    Wildcard = 1, // nothing
    Literal = 2,  // constant
    Seq = 3,      // has_as, as_slot, elements, rest (optional)
    Map = 4,      // has_as, as_slot, entries, defaults
    Variant = 5,  // variant_index, type_id, elements (one per field, in field order)
  };

  Kind kind = Kind::Wildcard;
  std::uint8_t slot = 0;                   // Bind
  std::uint8_t has_as = 0;                 // Seq, Map
  std::uint8_t as_slot = 0;                // Seq, Map
  std::uint8_t variant_index = 0;          // Variant
  std::uint16_t constant = 0;              // Literal: index into the clause prototype's constants
  std::uint16_t type_id = 0;               // Variant
  std::vector<Pattern> elements;           // Seq: positional patterns; Variant: field sub-patterns
  std::unique_ptr<Pattern> rest;           // Seq: the pattern after `&`, when there is one
  std::vector<MapPatternEntry> entries;    // Map
  std::vector<MapPatternDefault> defaults; // Map

  Pattern() = default;
  Pattern(Pattern&&) noexcept = default;
  Pattern& operator=(Pattern&&) noexcept = default;
  Pattern(const Pattern& other);
  Pattern& operator=(const Pattern& other);
  ~Pattern();

  static Pattern bind(std::uint8_t slot);
  static Pattern wildcard();
  static Pattern literal(std::uint16_t constant);

  bool is_bind_of(std::uint8_t s) const { return kind == Kind::Bind && slot == s; }

private:
  bool has_children() const { return !elements.empty() || rest || !entries.empty(); }
  // Moves the direct sub-patterns to the end of `out`, leaving this one without any.
  void move_children_to(std::vector<Pattern>& out);
};

// A lookup of a map pattern: the key constant and the pattern its value must match.
struct MapPatternEntry {
  std::uint16_t key = 0;
  Pattern pattern;
};

// A default of a map pattern; it applies to the entries whose key is the same constant index.
struct MapPatternDefault {
  std::uint16_t key = 0;
  std::uint16_t value = 0;
};

inline Pattern::Pattern(const Pattern& other)
    : kind(other.kind), slot(other.slot), has_as(other.has_as), as_slot(other.as_slot),
      variant_index(other.variant_index), constant(other.constant), type_id(other.type_id),
      elements(other.elements), rest(other.rest ? std::make_unique<Pattern>(*other.rest) : nullptr),
      entries(other.entries), defaults(other.defaults) {}

inline Pattern& Pattern::operator=(const Pattern& other) {
  if (this != &other) *this = Pattern(other);
  return *this;
}

inline void Pattern::move_children_to(std::vector<Pattern>& out) {
  for (Pattern& p : elements)
    out.push_back(std::move(p));
  elements.clear();
  if (rest) {
    out.push_back(std::move(*rest));
    rest.reset();
  }
  for (MapPatternEntry& e : entries)
    out.push_back(std::move(e.pattern));
  entries.clear();
}

// A pattern nests as deep as the compiler let it on the thread that compiled it, and the machine
// holding it may be dropped on a thread with a far smaller stack: sub-patterns are freed from a
// work list, each emptied of its own before it goes, instead of one native frame per level.
inline Pattern::~Pattern() {
  if (!has_children()) return;
  std::vector<Pattern> pending;
  try {
    move_children_to(pending);
    while (!pending.empty()) {
      Pattern p = std::move(pending.back());
      pending.pop_back();
      p.move_children_to(pending);
    }
  } catch (const std::bad_alloc&) {
    // No memory for the work list: what is left goes level by level, as it nests.
  }
}

inline Pattern Pattern::bind(std::uint8_t slot) {
  Pattern p;
  p.kind = Kind::Bind;
  p.slot = slot;
  return p;
}

inline Pattern Pattern::wildcard() {
  return Pattern();
}

inline Pattern Pattern::literal(std::uint16_t constant) {
  Pattern p;
  p.kind = Kind::Literal;
  p.constant = constant;
  return p;
}

// One clause of a function.
struct FunctionClause {
  std::uint32_t has_guard = 0;
  // Prototype of the `:when` guard; meaningful only with has_guard.
  std::uint32_t guard_prototype = 0;
  // One per fixed parameter, then the rest parameter's when the clause is variadic. Empty for a
  // plain function: the arguments are the first local slots as they stand.
  std::vector<Pattern> patterns;
  std::uint32_t body_prototype = 0;
  std::uint8_t is_variadic = 0;
  std::uint8_t arity = 0;
};

// The clauses of one function, in source order: a shared, immutable array. Copying shares; the
// count is not atomic because a machine and everything it owns live on one thread. The count and
// the clauses are one allocation.
//
// A frozen reference (freeze) counts nothing: the machine that every engine with the prelude is
// copied from (MachineImage) freezes its records once, so that copies made on any thread share
// them without touching a count, and keeps them alive (FrozenFunctions) for as long as copies
// can exist. A frozen reference is told by a tag bit in its pointer, so that copying or dropping
// one never reads the record, which may be gone when the last copy's heap is torn down.
//
// The only writer after construction is the adoption of a compilation, which calls
// make_unique() and then rebases the prototype indices through mutable_clauses().
class FunctionRef {
public:
  FunctionRef() = default;
  explicit FunctionRef(std::vector<FunctionClause> clauses)
      : body_(Body::make(std::make_move_iterator(clauses.begin()), clauses.size())) {}

  // A record of its own holding copies of the clauses.
  static FunctionRef copy_of(std::span<const FunctionClause> clauses) {
    FunctionRef r;
    r.body_ = Body::make(clauses.begin(), clauses.size());
    return r;
  }

  FunctionRef(const FunctionRef& other) noexcept : body_(other.body_) {
    if (counted()) ++body_->refs;
  }
  FunctionRef(FunctionRef&& other) noexcept : body_(std::exchange(other.body_, nullptr)) {}
  FunctionRef& operator=(const FunctionRef& other) noexcept {
    FunctionRef copy(other);
    swap(copy);
    return *this;
  }
  FunctionRef& operator=(FunctionRef&& other) noexcept {
    FunctionRef moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~FunctionRef() { release(); }

  void swap(FunctionRef& other) noexcept { std::swap(body_, other.body_); }

  // A one-clause record for a plain prototype: no guard, no patterns.
  static FunctionRef plain(std::uint32_t body_prototype, std::uint8_t arity,
                           std::uint8_t is_variadic) {
    FunctionClause clause;
    clause.body_prototype = body_prototype;
    clause.arity = arity;
    clause.is_variadic = is_variadic;
    std::vector<FunctionClause> clauses;
    clauses.push_back(std::move(clause));
    return FunctionRef(std::move(clauses));
  }

  bool empty() const { return body_ == nullptr || body()->count == 0; }
  std::size_t size() const { return body_ ? body()->count : 0; }
  std::span<const FunctionClause> clauses() const {
    if (!body_) return {};
    return std::span<const FunctionClause>(body()->data(), body()->count);
  }
  const FunctionClause& operator[](std::size_t i) const { return body()->data()[i]; }

  // Whether another FunctionRef may share this array (a frozen one always may).
  bool is_shared() const { return body_ != nullptr && (frozen() || body_->refs > 1); }
  bool frozen() const { return (reinterpret_cast<std::uintptr_t>(body_) & kFrozenBit) != 0; }
  // Gives this FunctionRef an array of its own, copying the clauses when they are shared.
  void make_unique() {
    if (is_shared()) *this = copy_of(clauses());
  }
  // Writable clauses; call make_unique() first, the others sharing the array would see changes.
  std::span<FunctionClause> mutable_clauses() {
    if (!body_) return {};
    return std::span<FunctionClause>(body()->data(), body()->count);
  }

  friend bool same_record(const FunctionRef& x, const FunctionRef& y) {
    return x.body() == y.body();
  }

  // Makes `ref` a frozen reference to its record and answers the counted reference it held, which
  // the caller keeps for as long as frozen references may be used or dropped. A frozen or empty
  // `ref` answers an empty reference.
  friend FunctionRef freeze(FunctionRef& ref) noexcept {
    FunctionRef held;
    if (!ref.counted()) return held;
    held.body_ = ref.body_;
    ref.body_ = reinterpret_cast<Body*>(reinterpret_cast<std::uintptr_t>(ref.body_) | kFrozenBit);
    return held;
  }

private:
  static constexpr std::uintptr_t kFrozenBit = 1;

  // The count, then `count` clauses in the same block.
  struct Body {
    std::uint32_t refs;
    std::uint32_t count;

    FunctionClause* data() {
      return std::launder(reinterpret_cast<FunctionClause*>(reinterpret_cast<char*>(this) +
                                                            sizeof(Body)));
    }
    const FunctionClause* data() const { return const_cast<Body*>(this)->data(); }

    // A block with refs 1 holding the n clauses from `first` on (moved when the iterator moves).
    template <class It> static Body* make(It first, std::size_t n) {
      static_assert(sizeof(Body) % alignof(FunctionClause) == 0);
      static_assert(alignof(Body) > kFrozenBit);
      void* block = ::operator new(sizeof(Body) + n * sizeof(FunctionClause));
      Body* b = ::new (block) Body{1, 0};
      try {
        for (; b->count < n; ++first) {
          ::new (static_cast<void*>(b->data() + b->count)) FunctionClause(*first);
          ++b->count;
        }
      } catch (...) {
        destroy(b);
        throw;
      }
      return b;
    }
    static void destroy(Body* b) noexcept {
      std::destroy_n(b->data(), b->count);
      b->~Body();
      ::operator delete(static_cast<void*>(b));
    }
  };

  Body* body() const {
    return reinterpret_cast<Body*>(reinterpret_cast<std::uintptr_t>(body_) & ~kFrozenBit);
  }
  bool counted() const { return body_ != nullptr && !frozen(); }

  void release() noexcept {
    if (counted() && --body_->refs == 0) Body::destroy(body_);
    body_ = nullptr;
  }

  Body* body_ = nullptr;
};

// The counted references behind frozen ones (see freeze), released together.
using FrozenFunctions = std::vector<FunctionRef>;

} // namespace quorvex
