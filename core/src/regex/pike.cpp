/*
 * A backtracking-free matcher in the Pike VM style. PikeBuilder parses the translated pattern into
 * a tree of nodes and then lays them out as a flat list of instructions (Char, Set, Any, Look,
 * Split, Jump, Save, Match) up to a size limit. run() moves all threads through the text together,
 * one character at a time, keeping them in two sparse thread lists in priority order. Its add()
 * follows the paths that consume nothing with an explicit stack that also puts back capture slots.
 * search() borrows a pooled Cache, runs once for the match and the first window of groups, then
 * reruns anchored at the match start for each further window.
 */
#include "regex/pike.hpp"

#include <algorithm>
#include <optional>

#include "util/utf8.hpp"

namespace quorvex {

namespace {

enum class Op : std::uint8_t { Char, Set, Any, AnyButNewline, Look, Split, Jump, Save, Match };

enum class Look : std::uint8_t {
  BeginText,
  EndText,
  BeginLine,
  EndLine,
  WordBoundary,
  NotWordBoundary,
  WordStart,
  WordEnd,
  WordStartHalf,
  WordEndHalf,
};

// The return after the switch covers values outside the enumeration.
Look look_of(WordAssertion w) {
  switch (w) {
  case WordAssertion::Boundary: return Look::WordBoundary;
  case WordAssertion::NotBoundary: return Look::NotWordBoundary;
  case WordAssertion::Start: return Look::WordStart;
  case WordAssertion::End: return Look::WordEnd;
  case WordAssertion::StartHalf: return Look::WordStartHalf;
  case WordAssertion::EndHalf: return Look::WordEndHalf;
  }
  return Look::WordBoundary;
}

// The max of a repetition with no upper bound, as in x* or x{2,}.
constexpr std::uint32_t kUnbounded = UINT32_MAX;

// Passed by value into groups, so (?i:..) changes only its copy; a bare (?i) writes into the
// enclosing level's copy instead.
struct Flags {
  bool fold = false;      // i
  bool multi_line = false; // m
  bool dot_newline = false; // s
  bool swap_greed = false; // U
};

struct Node {
  enum Kind : std::uint8_t { Empty, Char, Set, Any, AnyButNewline, Look, Concat, Alt, Repeat, Group };
  Kind kind = Empty;
  // The other members: min and max are only meaningful for Repeat, and kids holds indices into
  // nodes_, not pointers.
  std::uint32_t value = 0; // the character, set, look or group number
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool greedy = true;
  std::vector<std::uint32_t> kids;
};

} // namespace

struct PikeProgram::Inst {
  // For Split, x is the preferred target and y the other one. For Set, x indexes sets_; for Save,
  // x is a slot number.
  Op op;
  std::uint32_t x = 0; // character, set, look, slot or first target
  std::uint32_t y = 0; // second target of a split
};

// The threads of one position: a sparse set of instruction numbers, in priority order, and the
// slots of each thread that waits on a character (or has matched).
struct ThreadList {
  // dense and sparse form a sparse set: reset empties it by setting size to 0, with no clearing,
  // since contains checks both that k < size and that dense[k] points back at pc.
  std::vector<std::uint32_t> dense;
  std::vector<std::uint32_t> sparse;
  std::size_t size = 0;
  // One row of width slots per instruction that has a row number (row_of_), laid out row after
  // row.
  std::vector<std::size_t> slots;

  void reset(std::size_t insts, std::size_t rows, std::size_t width) {
    dense.resize(insts);
    sparse.resize(insts);
    slots.resize(rows * width);
    size = 0;
  }
  bool contains(std::uint32_t pc) const {
    const std::uint32_t k = sparse[pc];
    return k < size && dense[k] == pc;
  }
  // Callers check contains first; inserting a pc twice would waste a dense entry.
  void insert(std::uint32_t pc) {
    sparse[pc] = static_cast<std::uint32_t>(size);
    dense[size++] = pc;
  }
};

// The per-search working memory, kept between runs so that repeated searches reuse their
// allocations.
struct PikeProgram::Cache {
  ThreadList current;
  ThreadList next;
  // The closure walk: an instruction to explore, or a slot to restore on the way back.
  struct Frame {
    // true means put slot pc_or_slot back to value; false means go on exploring at instruction
    // pc_or_slot.
    bool restore;
    std::uint32_t pc_or_slot;
    std::size_t value;
  };
  std::vector<Frame> stack;
  // The slots of the path that add() is currently following.
  std::vector<std::size_t> scratch;
  // What run() returns to search().
  std::vector<std::size_t> found;
};

// Parses the translated pattern into nodes, then lays the nodes out as instructions. The
// pattern was accepted by RE2 before it gets here, so the parser trusts its structure and only
// guards against running off the end.
class PikeBuilder {
public:
  // limit is a count of instructions, not bytes.
  PikeBuilder(std::string_view text, const std::vector<WordAssertion>& words, std::size_t limit)
      : t_(text), words_(words), limit_(limit) {}

  std::expected<std::unique_ptr<PikeProgram>, std::string> build() {
    std::unique_ptr<PikeProgram> prog(new PikeProgram());
    prog_ = prog.get();
    const std::uint32_t root = alternation(Flags{});
    // Parse errors carry a message. A program over the size limit returns an empty message instead
    // (below), which is how the two cases can be told apart.
    if (!error_.empty()) return std::unexpected(error_);
    // alternation() stops at a ) that no open group claims, so any leftover text here means an
    // unbalanced ).
    if (i_ != t_.size()) return std::unexpected(std::string("unexpected ) in the pattern"));
    // The first Save bypasses push and its limit check, so it is always present at instruction 0.
    prog_->insts_.push_back({Op::Save, 0, 0});
    emit(root);
    push({Op::Save, 1, 0});
    push({Op::Match, 0, 0});
    if (too_large_) return std::unexpected(std::string());
    // The extra 1 is group 0, the whole match, which uses slots 0 and 1.
    prog_->groups_ = groups_ + 1;
    // Only the instructions that wait on a character, and Match, get a row of slots; every other
    // instruction keeps UINT32_MAX.
    prog_->row_of_.assign(prog_->insts_.size(), UINT32_MAX);
    for (std::size_t pc = 0; pc < prog_->insts_.size(); ++pc) {
      const Op op = prog_->insts_[pc].op;
      if (op == Op::Char || op == Op::Set || op == Op::Any || op == Op::AnyButNewline ||
          op == Op::Match) {
        prog_->row_of_[pc] = prog_->rows_++;
      }
    }
    return prog;
  }

private:
  // Returns an index because nodes_ reallocates as it grows, which would leave references
  // dangling.
  std::uint32_t node(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  std::uint32_t leaf(Node::Kind kind, std::uint32_t value = 0) {
    Node n;
    n.kind = kind;
    n.value = value;
    return node(std::move(n));
  }

  std::uint32_t set_node(CodeSet set) {
    prog_->sets_.push_back(std::move(set));
    return leaf(Node::Set, static_cast<std::uint32_t>(prog_->sets_.size() - 1));
  }

  // Under the i flag, a character whose fold group has other members becomes a Set. 'k' becomes
  // {K, k, U+212A}, while '1' stays a plain Char.
  std::uint32_t char_node(char32_t c, const Flags& flags) {
    if (flags.fold) {
      CodeSet set = CodeSet::range(c, c).case_closed();
      if (set.ranges().size() > 1 || set.ranges()[0].lo != set.ranges()[0].hi) {
        return set_node(std::move(set));
      }
    }
    return leaf(Node::Char, static_cast<std::uint32_t>(c));
  }

  // Everything up to the ) that closes the current group, or the end.
  std::uint32_t alternation(Flags flags) {
    // atom() can change flags through (?flags), and because flags belongs to this level, the
    // change also holds for later | branches.
    std::vector<std::uint32_t> branches;
    std::vector<std::uint32_t> items;
    auto close_branch = [&] {
      // An empty branch becomes a Concat with no kids, which matches the empty string.
      branches.push_back(items.size() == 1 ? items[0] : node({Node::Concat, 0, 0, 0, true, items}));
      items.clear();
    };
    while (i_ < t_.size() && error_.empty()) {
      const char c = t_[i_];
      if (c == ')') break;
      if (c == '|') {
        ++i_;
        close_branch();
        continue;
      }
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        if (items.empty()) {
          error_ = "repetition without anything to repeat";
          break;
        }
        // A quantifier wraps only the last item, so in ab* only b repeats.
        items.back() = repetition(items.back(), flags);
        continue;
      }
      // A bare (?flags) produces no item.
      if (auto atom = this->atom(flags)) items.push_back(*atom);
    }
    close_branch();
    if (branches.size() == 1) return branches[0];
    return node({Node::Alt, 0, 0, 0, true, branches});
  }

  // x+ gives min 1 and x? gives max 1. x{3} gives 3..3, x{2,} gives 2..unbounded, and x{2,5} gives
  // 2..5. Numbers are clamped at 100000.
  std::uint32_t repetition(std::uint32_t item, const Flags& flags) {
    std::uint32_t min = 0, max = kUnbounded;
    const char c = t_[i_++];
    if (c == '+') {
      min = 1;
    } else if (c == '?') {
      max = 1;
    } else if (c == '{') {
      auto number = [&] {
        std::uint32_t v = 0;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9')
          v = std::min<std::uint32_t>(v * 10 + static_cast<std::uint32_t>(t_[i_++] - '0'), 100000);
        return v;
      };
      min = number();
      max = min;
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        max = i_ < t_.size() && t_[i_] == '}' ? kUnbounded : number();
      }
      if (i_ < t_.size() && t_[i_] == '}') ++i_;
    }
    bool greedy = true;
    if (i_ < t_.size() && t_[i_] == '?') {
      greedy = false;
      ++i_;
    }
    // Under U, x* becomes lazy and x*? becomes greedy.
    if (flags.swap_greed) greedy = !greedy;
    return node({Node::Repeat, 0, min, max, greedy, {item}});
  }

  std::optional<std::uint32_t> atom(Flags& flags) {
    const char c = t_[i_];
    switch (c) {
    case '(':
      return group(flags);
    case '[':
      return bracket(flags);
    case '.':
      ++i_;
      return leaf(flags.dot_newline ? Node::Any : Node::AnyButNewline);
    case '^':
      ++i_;
      return leaf(Node::Look,
                  static_cast<std::uint32_t>(flags.multi_line ? Look::BeginLine : Look::BeginText));
    case '$':
      ++i_;
      return leaf(Node::Look,
                  static_cast<std::uint32_t>(flags.multi_line ? Look::EndLine : Look::EndText));
    case '\\':
      return escape(flags);
    default: {
      // The pattern is taken to be valid UTF-8; the decoded length advances i_.
      const Utf8Decoded d = utf8_decode(t_, i_);
      i_ += d.length;
      return char_node(d.scalar, flags);
    }
    }
  }

  std::optional<std::uint32_t> escape(const Flags& flags) {
    ++i_;
    if (i_ >= t_.size()) {
      error_ = "trailing \\";
      return std::nullopt;
    }
    const char c = t_[i_];
    auto look = [&](Look l) {
      ++i_;
      return leaf(Node::Look, static_cast<std::uint32_t>(l));
    };
    switch (c) {
    case 'A':
      return look(Look::BeginText);
    case 'z':
      return look(Look::EndText);
    case 'b':
    case 'B':
      // Without the kinds (a pattern run here for comparison), these are plain \b and \B.
      if (next_word_ >= words_.size()) {
        return look(c == 'b' ? Look::WordBoundary : Look::NotWordBoundary);
      }
      return look(look_of(words_[next_word_++]));
    default:
      break;
    }
    std::size_t k = i_;
    // Class escapes are tried before one-character escapes, and under the i flag a class is case
    // closed.
    if (auto set = parse_escape_class(t_, k)) {
      i_ = k;
      return set_node(flags.fold ? set->case_closed() : std::move(*set));
    }
    k = i_;
    if (auto ch = parse_char_escape(t_, k)) {
      i_ = k;
      return char_node(*ch, flags);
    }
    error_ = "invalid escape";
    return std::nullopt;
  }

  std::optional<std::uint32_t> bracket(const Flags& flags) {
    ++i_;
    bool negated = false;
    if (i_ < t_.size() && t_[i_] == '^') {
      negated = true;
      ++i_;
    }
    std::size_t end = 0;
    // end is relative to the substring. For [a-c]x with i_ at the [, the substring is "a-c]x", end
    // is 3, and i_ moves to 1+3+1 = 5, the x.
    auto set = parse_class_items(t_.substr(i_), &end);
    if (!set) {
      error_ = "invalid class";
      return std::nullopt;
    }
    i_ += end + 1;
    // Folding comes before negation: (?i)[^k] leaves out K and the Kelvin sign too.
    CodeSet s = flags.fold ? set->case_closed() : std::move(*set);
    return set_node(negated ? s.complement() : std::move(s));
  }

  std::optional<std::uint32_t> group(Flags& flags) {
    ++i_; // (
    Flags inner = flags;
    std::optional<std::uint32_t> capture;
    if (i_ < t_.size() && t_[i_] == '?') {
      ++i_;
      if (i_ < t_.size() && t_[i_] == 'P') {
        const std::size_t close = t_.find('>', i_);
        if (close == std::string_view::npos) {
          error_ = "invalid group name";
          return std::nullopt;
        }
        i_ = close + 1;
        // The name is skipped up to '>' and only the number is kept. Numbers are given in the
        // order the ( appear, before the body is parsed, so outer groups number below the groups
        // nested in them.
        capture = ++groups_;
      } else {
        bool on = true;
        while (i_ < t_.size() && t_[i_] != ')' && t_[i_] != ':') {
          switch (t_[i_]) {
          // A - turns the flags after it off, so (?i-s) sets i and clears s.
          case '-': on = false; break;
          case 'i': inner.fold = on; break;
          case 'm': inner.multi_line = on; break;
          case 's': inner.dot_newline = on; break;
          case 'U': inner.swap_greed = on; break;
          default:
            error_ = "invalid flag";
            return std::nullopt;
          }
          ++i_;
        }
        if (i_ >= t_.size()) {
          error_ = "missing )";
          return std::nullopt;
        }
        if (t_[i_++] == ')') {
          // (?flags) sets them for the rest of the enclosing group.
          flags = inner;
          return std::nullopt;
        }
      }
    } else {
      capture = ++groups_;
    }
    const std::uint32_t body = alternation(inner);
    if (i_ >= t_.size() || t_[i_] != ')') {
      if (error_.empty()) error_ = "missing )";
      return std::nullopt;
    }
    ++i_;
    // A non-capturing group adds no node; only its flags shaped the body.
    if (!capture) return body;
    return node({Node::Group, static_cast<std::uint32_t>(*capture), 0, 0, true, {body}});
  }

  // Instructions.

  std::uint32_t here() const { return static_cast<std::uint32_t>(prog_->insts_.size()); }

  // Once the limit is reached, nothing more is appended; too_large_ then makes build() fail.
  std::uint32_t push(PikeProgram::Inst inst) {
    if (prog_->insts_.size() >= limit_) {
      too_large_ = true;
      return 0;
    }
    prog_->insts_.push_back(inst);
    return here() - 1;
  }

  PikeProgram::Inst& at(std::uint32_t pc) {
    static PikeProgram::Inst dummy{Op::Match};
    return pc < prog_->insts_.size() ? prog_->insts_[pc] : dummy;
  }

  void emit(std::uint32_t id) {
    if (too_large_) return;
    // A copy: emitting a repetition's body again must not hold a reference into nodes_.
    const Node n = nodes_[id];
    switch (n.kind) {
    case Node::Empty:
      return;
    case Node::Char:
      push({Op::Char, n.value});
      return;
    case Node::Set:
      push({Op::Set, n.value});
      return;
    case Node::Any:
      push({Op::Any});
      return;
    case Node::AnyButNewline:
      push({Op::AnyButNewline});
      return;
    case Node::Look:
      push({Op::Look, n.value});
      return;
    case Node::Concat:
      for (std::uint32_t kid : n.kids)
        emit(kid);
      return;
    // Group n records its start in slot 2n and its end in slot 2n+1.
    case Node::Group:
      push({Op::Save, 2 * n.value});
      emit(n.kids[0]);
      push({Op::Save, 2 * n.value + 1});
      return;
    // a|b|c is laid out as: split(a, next); a; jump end; next: split(b, c'); b; jump end; c': c;
    // end. The earlier branch is always the preferred target of its split, which gives it
    // priority.
    case Node::Alt: {
      std::vector<std::uint32_t> exits;
      for (std::size_t k = 0; k + 1 < n.kids.size(); ++k) {
        const std::uint32_t split = push({Op::Split});
        at(split).x = here();
        emit(n.kids[k]);
        exits.push_back(push({Op::Jump}));
        at(split).y = here();
      }
      emit(n.kids.back());
      for (std::uint32_t e : exits)
        at(e).x = here();
      return;
    }
    case Node::Repeat:
      repeat(n);
      return;
    }
  }

  // A split that prefers `body` when greedy, `out` when not; out is patched later.
  void set_split(std::uint32_t split, std::uint32_t body, std::uint32_t out, bool greedy) {
    at(split).x = greedy ? body : out;
    at(split).y = greedy ? out : body;
  }

  // Conservative: a Look counts as matching empty even though its condition may fail.
  bool matches_empty(std::uint32_t id) const {
    const Node& n = nodes_[id];
    switch (n.kind) {
    case Node::Empty:
    case Node::Look:
      return true;
    case Node::Char:
    case Node::Set:
    case Node::Any:
    case Node::AnyButNewline:
      return false;
    case Node::Concat:
      return std::all_of(n.kids.begin(), n.kids.end(), [&](std::uint32_t k) { return matches_empty(k); });
    case Node::Alt:
      return std::any_of(n.kids.begin(), n.kids.end(), [&](std::uint32_t k) { return matches_empty(k); });
    case Node::Repeat:
      return n.min == 0 || matches_empty(n.kids[0]);
    case Node::Group:
      return matches_empty(n.kids[0]);
    }
    return false;
  }

  // The instruction count grows with min and max, since bounded copies of the body are unrolled.
  // The too_large_ checks stop the unrolling once the limit is reached.
  void repeat(const Node& n) {
    const std::uint32_t body = n.kids[0];
    if (n.max == kUnbounded) {
      if (n.min == 0 && matches_empty(body)) {
        // x* as (x+)?: a loop that comes back to its own split having matched nothing dies
        // there, so x* written as a plain loop would lose the thread that went through x and
        // prefer the one that skipped it, whatever x's own preference.
        const std::uint32_t skip = push({Op::Split});
        const std::uint32_t top = here();
        emit(body);
        const std::uint32_t again = push({Op::Split});
        set_split(again, top, here(), n.greedy);
        set_split(skip, top, here(), n.greedy);
        return;
      }
      if (n.min == 0) {
        // A plain x*: a split that either enters the body or leaves, and a jump back to the split
        // after the body.
        const std::uint32_t split = push({Op::Split});
        emit(body);
        push({Op::Jump, split});
        set_split(split, split + 1, here(), n.greedy);
        return;
      }
      // x{3,} is laid out as x x, then a loop of x followed by a split back to that last x.
      for (std::uint32_t k = 0; k + 1 < n.min && !too_large_; ++k)
        emit(body);
      const std::uint32_t top = here();
      emit(body);
      const std::uint32_t split = push({Op::Split});
      set_split(split, top, here(), n.greedy);
      return;
    }
    for (std::uint32_t k = 0; k < n.min && !too_large_; ++k)
      emit(body);
    std::vector<std::uint32_t> splits;
    // x{2,4} is laid out as x x, then two copies of split+x. Each split can skip straight to the
    // end, so declining one optional copy also declines all the ones after it.
    for (std::uint32_t k = n.min; k < n.max && !too_large_; ++k) {
      splits.push_back(push({Op::Split}));
      emit(body);
    }
    for (std::uint32_t split : splits)
      set_split(split, split + 1, here(), n.greedy);
  }

  std::string_view t_;
  const std::vector<WordAssertion>& words_;
  std::size_t limit_;
  std::size_t i_ = 0;
  std::size_t next_word_ = 0;
  std::size_t groups_ = 0;
  std::vector<Node> nodes_;
  std::string error_;
  bool too_large_ = false;
  PikeProgram* prog_ = nullptr;
};

PikeProgram::PikeProgram() = default;
PikeProgram::~PikeProgram() = default;

std::expected<std::unique_ptr<PikeProgram>, std::string>
PikeProgram::compile(std::string_view translated, const std::vector<WordAssertion>& words,
                     std::size_t size_limit) {
  // The byte budget is divided into a count of instructions.
  return PikeBuilder(translated, words, size_limit / sizeof(Inst)).build();
}

// Each concurrent search on one const program gets a cache of its own: from the pool under the
// lock, or newly allocated when the pool is empty.
std::unique_ptr<PikeProgram::Cache> PikeProgram::take_cache() const {
  {
    std::lock_guard<std::mutex> hold(caches_lock_);
    if (!caches_.empty()) {
      auto cache = std::move(caches_.back());
      caches_.pop_back();
      return cache;
    }
  }
  return std::make_unique<Cache>();
}

void PikeProgram::give_cache(std::unique_ptr<Cache> cache) const {
  std::lock_guard<std::mutex> hold(caches_lock_);
  // The pool keeps at most four caches; extra caches are freed when they go out of scope.
  if (caches_.size() < 4) caches_.push_back(std::move(cache));
}

namespace {

// What the assertions look at around one position of the text.
struct Around {
  bool at_start;
  bool at_end;
  bool newline_before;
  bool newline_after;
  bool word_before;
  bool word_after;
};

// The context of the position after character c, which starts at pos - its length.
Around around_after(std::string_view text, std::size_t pos, char32_t c, const CodeSet& words) {
  Around a{};
  a.at_start = false;
  a.at_end = pos >= text.size();
  a.newline_before = c == '\n';
  a.word_before = words.contains(c);
  if (!a.at_end) {
    const char32_t after = utf8_decode(text, pos).scalar;
    a.newline_after = after == '\n';
    a.word_after = words.contains(after);
  }
  return a;
}

Around around(std::string_view text, std::size_t pos) {
  Around a{};
  a.at_start = pos == 0;
  a.at_end = pos >= text.size();
  if (!a.at_start) {
    std::size_t q = pos - 1;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the previous character.
    // For "é" (C3 A9) at pos 2, q goes from 1 to 0.
    while (q > 0 && (static_cast<unsigned char>(text[q]) & 0xC0) == 0x80)
      --q;
    const char32_t before = utf8_decode(text, q).scalar;
    a.newline_before = before == '\n';
    a.word_before = is_word_character(before);
  }
  if (!a.at_end) {
    const char32_t after = utf8_decode(text, pos).scalar;
    a.newline_after = after == '\n';
    a.word_after = is_word_character(after);
  }
  return a;
}

bool holds(Look look, const Around& a) {
  switch (look) {
  case Look::BeginText: return a.at_start;
  case Look::EndText: return a.at_end;
  case Look::BeginLine: return a.at_start || a.newline_before;
  case Look::EndLine: return a.at_end || a.newline_after;
  case Look::WordBoundary: return a.word_before != a.word_after;
  case Look::NotWordBoundary: return a.word_before == a.word_after;
  case Look::WordStart: return !a.word_before && a.word_after;
  case Look::WordEnd: return a.word_before && !a.word_after;
  // The half forms test only one side of the position.
  case Look::WordStartHalf: return !a.word_before;
  case Look::WordEndHalf: return !a.word_after;
  }
  return false;
}

} // namespace

// Tracks slots 0 and 1 and the slots [slot_lo, slot_hi); a thread's row holds them in that
// order. Answers whether a match was found; `out` then holds the tracked slots.
bool PikeProgram::run(Cache& cache, std::string_view text, std::size_t from, bool anchor_start,
                      bool anchor_end, std::size_t slot_lo, std::size_t slot_hi,
                      std::vector<std::size_t>& out) const {
  // With slot_lo 2 and slot_hi 6, width is 6: column(4) is 4, and column(7) is SIZE_MAX, so a Save
  // to slot 7 is ignored.
  const std::size_t width = 2 + (slot_hi - slot_lo);
  auto column = [&](std::size_t slot) -> std::size_t {
    if (slot < 2) return slot;
    if (slot >= slot_lo && slot < slot_hi) return slot - slot_lo + 2;
    return SIZE_MAX;
  };
  cache.current.reset(insts_.size(), rows_, width);
  cache.next.reset(insts_.size(), rows_, width);
  cache.scratch.assign(width, kNoOffset);
  out.assign(width, kNoOffset);
  bool matched = false;

  // Follows every path from pc that consumes nothing, in priority order, and files a thread at
  // each instruction where such a path waits on a character or matches.
  auto add = [&](ThreadList& list, std::uint32_t pc0, std::size_t pos, const Around& a,
                 std::vector<std::size_t>& slots) {
    // Depth first, taking a split's preferred target before the other. Every instruction reached
    // is marked, even one whose Look fails. A pc already in the list at this position keeps the
    // slots of the higher-priority path that got there first.
    auto& stack = cache.stack;
    std::uint32_t pc = pc0;
    for (;;) {
      for (;;) {
        if (list.contains(pc)) break;
        list.insert(pc);
        const Inst& inst = insts_[pc];
        if (inst.op == Op::Jump) {
          pc = inst.x;
        } else if (inst.op == Op::Split) {
          stack.push_back({false, inst.y, 0});
          pc = inst.x;
        } else if (inst.op == Op::Save) {
          const std::size_t col = column(inst.x);
          if (col != SIZE_MAX) {
            // The old value is pushed before it is overwritten, so it is put back before the
            // pending alternative is explored.
            stack.push_back({true, static_cast<std::uint32_t>(col), slots[col]});
            slots[col] = pos;
          }
          ++pc;
        } else if (inst.op == Op::Look) {
          if (!holds(static_cast<Look>(inst.x), a)) break;
          ++pc;
        } else {
          // A Char, Set, Any, AnyButNewline or Match instruction: the path stops here and its
          // slots are filed in this instruction's row.
          std::copy(slots.begin(), slots.end(),
                    list.slots.begin() + static_cast<std::ptrdiff_t>(row_of_[pc] * width));
          break;
        }
      }
      // The next path to follow, restoring on the way the slots the last one set.
      for (;;) {
        if (stack.empty()) return;
        const Cache::Frame f = stack.back();
        stack.pop_back();
        if (!f.restore) {
          pc = f.pc_or_slot;
          break;
        }
        slots[f.pc_or_slot] = f.value;
      }
    }
  };

  const CodeSet& words = word_characters();
  std::size_t pos = from;
  Around here = around(text, pos);
  for (;;) {
    ThreadList& now = cache.current;
    ThreadList& then = cache.next;
    // A new thread is seeded at each position, until a match is found, and it is added after the
    // threads carried over, so it has the lowest priority. That makes earlier start positions win.
    // With anchor_start, only position from is seeded.
    if (!matched && (!anchor_start || pos == from)) {
      std::fill(cache.scratch.begin(), cache.scratch.end(), kNoOffset);
      add(now, start_, pos, here, cache.scratch);
    }
    if (now.size == 0) break;
    char32_t c = 0;
    std::size_t len = 0;
    if (pos < text.size()) {
      const Utf8Decoded d = utf8_decode(text, pos);
      c = d.scalar;
      len = d.length;
    }
    // At the end of the text nothing is consumed, so the current context is reused.
    const Around ahead = len != 0 ? around_after(text, pos + len, c, words) : here;
    then.size = 0;
    for (std::size_t k = 0; k < now.size; ++k) {
      const std::uint32_t pc = now.dense[k];
      const Inst& inst = insts_[pc];
      bool step = false;
      switch (inst.op) {
      case Op::Match:
        // With anchor_end, a Match before the end of the text just drops that thread.
        if (anchor_end && pos != text.size()) break;
        std::copy_n(now.slots.begin() + static_cast<std::ptrdiff_t>(row_of_[pc] * width), width,
                    out.begin());
        // A later Match reached by a higher-priority thread overwrites out, so the result belongs
        // to the highest-priority thread that matches.
        matched = true;
        // Threads after this one have lower priority: they can no longer win.
        k = now.size;
        break;
      case Op::Char:
        step = len != 0 && c == inst.x;
        break;
      case Op::Set:
        step = len != 0 && sets_[inst.x].contains(c);
        break;
      case Op::Any:
        step = len != 0;
        break;
      case Op::AnyButNewline:
        step = len != 0 && c != '\n';
        break;
      default:
        break;
      }
      if (step) {
        auto row = now.slots.begin() + static_cast<std::ptrdiff_t>(row_of_[pc] * width);
        std::copy_n(row, width, cache.scratch.begin());
        // The thread goes on at the next instruction, one character further, carrying a copy of
        // its row.
        add(then, pc + 1, pos + len, ahead, cache.scratch);
      }
    }
    std::swap(cache.current, cache.next);
    // An iteration at the end of the text only settles Match instructions; there is no character
    // left to step over.
    if (len == 0) break;
    pos += len;
    here = ahead;
  }
  return matched;
}

bool PikeProgram::search(std::string_view text, std::size_t from, bool anchor_start,
                         bool anchor_end, std::vector<std::size_t>& slots,
                         std::size_t groups) const {
  // The caller asks for slots for groups groups; the value is clamped to at least group 0 and at
  // most the pattern's own count.
  groups = std::clamp<std::size_t>(groups, 1, groups_);
  std::unique_ptr<Cache> cache = take_cache();
  std::vector<std::size_t>& found = cache->found;
  // Rows of slots for every waiting instruction: bounded, so that a pattern of thousands of
  // groups asked for all of them is run several times, a window of groups at a time. Each run
  // follows the same threads, so the windows describe the same match.
  constexpr std::size_t kSlotBudget = std::size_t{1} << 22;
  // The window is a count of slots, kept even so that every group's pair falls into one run. With
  // 1000 rows, it is 4194304/1000 = 4194 slots, about 2097 groups per run.
  const std::size_t window =
      std::max<std::size_t>(2, kSlotBudget / std::max<std::size_t>(rows_, 1) & ~std::size_t{1});
  slots.assign(2 * groups, kNoOffset);
  // The first run tracks slots 0 and 1 and the first window of group slots.
  bool matched = run(*cache, text, from, anchor_start, anchor_end, 2,
                     std::min(2 * groups, 2 + window), found);
  if (matched) {
    std::copy(found.begin(), found.end(), slots.begin());
    for (std::size_t lo = 2 + window; lo < 2 * groups; lo += window) {
      const std::size_t hi = std::min(2 * groups, lo + window);
      // The match is known now: anchored at its start, the same thread wins.
      run(*cache, text, slots[0], true, anchor_end, lo, hi, found);
      // Columns 0 and 1 of a later run repeat the whole match and are skipped; only the window's
      // own slots are copied.
      std::copy(found.begin() + 2, found.end(), slots.begin() + static_cast<std::ptrdiff_t>(lo));
    }
  }
  give_cache(std::move(cache));
  return matched;
}

} // namespace quorvex
