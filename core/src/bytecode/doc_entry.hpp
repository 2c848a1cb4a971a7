// A documentation string as the compiler records it and the machine keeps it in its name-to-text
// table: `def`, `defn` and `defmacro` write one from their optional string, every builtin has one
// from its row of the builtin list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "reader/form.hpp" // SourceSpan

namespace quorvex {

enum class DocKind : std::uint8_t { Def = 0, Defn = 1, Defmacro = 2, Builtin = 3 };

struct DocEntry {
  std::optional<SourceSpan> location;
  std::string text;
  DocKind kind = DocKind::Builtin;
};

} // namespace quorvex
