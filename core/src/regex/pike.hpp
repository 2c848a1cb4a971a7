// The matcher for patterns that RE2 cannot run: those with a Unicode word assertion (\b, \B,
// \<, \>, \b{start}, \b{end}, \b{start-half}, \b{end-half}). RE2's \b is ASCII and it has no
// look-around, so no translation of such a pattern would do.
//
// It reads the pattern as the translation layer hands it to RE2 (RE2's syntax, already accepted
// by RE2, so that every refusal and its text stays the layer's), builds a Thompson automaton and
// simulates it with capture slots (the Pike VM): every thread advances one character at a time,
// a thread that reaches a state another thread already holds at that position dies, and the
// order of the threads is their priority, which gives leftmost-first matching like RE2's. The
// work is at most the number of states times the length of the text; nothing backtracks.
//
// Word characters are those of \w (letters, marks, decimal digits, connector punctuation), so
// that \b holds exactly where a \w character meets a non-\w one or the edge of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "regex/code_set.hpp"

namespace quorvex {

enum class WordAssertion : std::uint8_t {
  Boundary,    // \b
  NotBoundary, // \B
  Start,       // \< and \b{start}: a non-word (or the start) before, a word character after
  End,         // \> and \b{end}: a word character before, a non-word (or the end) after
  StartHalf,   // \b{start-half}: a non-word character or the start before
  EndHalf,     // \b{end-half}: a non-word character or the end after
};

class PikeProgram {
public:
  static constexpr std::size_t kNoOffset = SIZE_MAX;

  // `translated` is in RE2's syntax; its n-th \b or \B stands for words[n]. The program is refused, with an empty error, past size_limit bytes.
  static std::expected<std::unique_ptr<PikeProgram>, std::string>
  compile(std::string_view translated, const std::vector<WordAssertion>& words,
          std::size_t size_limit);

  ~PikeProgram();

  // The leftmost-first match starting at or after `from` (only at `from` when anchor_start),
  // ending at the end of the text when anchor_end. slots receives 2 * groups offsets: start and
  // end of the whole match, then of each group (kNoOffset where a group did not take part).
  bool search(std::string_view text, std::size_t from, bool anchor_start, bool anchor_end,
              std::vector<std::size_t>& slots, std::size_t groups) const;

  std::size_t group_count() const { return groups_; }

private:
  struct Inst;
  struct Cache;
  friend class PikeBuilder;

  PikeProgram();
  std::unique_ptr<Cache> take_cache() const;
  void give_cache(std::unique_ptr<Cache> cache) const;
  bool run(Cache& cache, std::string_view text, std::size_t from, bool anchor_start,
           bool anchor_end, std::size_t slot_lo, std::size_t slot_hi,
           std::vector<std::size_t>& out) const;

  std::vector<Inst> insts_;
  std::vector<CodeSet> sets_;
  std::vector<std::uint32_t> row_of_; // consuming instruction -> its row of slots
  std::uint32_t rows_ = 0;
  std::uint32_t start_ = 0;
  std::size_t groups_ = 0;
  mutable std::mutex caches_lock_;
  mutable std::vector<std::unique_ptr<Cache>> caches_;
};

} // namespace quorvex
