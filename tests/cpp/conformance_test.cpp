// The language conformance programs (tests/conformance): a file holds cases, each a program with
// its expected transcript written below it in `;;` lines - what it printed, then its value or its
// error. Every case runs on a fresh machine, which must be at rest afterwards. Files listed in
// pending.txt need features that are not built yet: they are skipped while a case fails, and fail
// the suite as soon as all pass, so that the list only ever shrinks. Files listed in session.txt
// also run together on one shared machine. README.md in that folder describes the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/interface.hpp"
#include "engine_cases.hpp"
#include "util/stdout_writer.hpp"
#include "value/printer.hpp"
#include "value/strings.hpp"
#include "vm/vm.hpp"

namespace quorvex {
namespace {

namespace fs = std::filesystem;

const fs::path SUITE_DIR = QV_CONFORMANCE_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// A program's name: its path below the suite folder without the extension ("strings/split").
std::string program_name(const fs::path& program) {
  return fs::relative(program, SUITE_DIR).replace_extension().generic_string();
}

std::vector<std::string> program_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(SUITE_DIR)) {
    if (entry.is_regular_file() && entry.path().extension() == ".qv") {
      names.push_back(program_name(entry.path()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- The inline format ----

// What a case leaves behind: the lines it printed (a last line without its line feed counts as a
// line), then "=> " and the readable value or "error: " and the error's display text, which may
// span lines.
struct Transcript {
  std::vector<std::string> out;
  std::string result;

  bool operator==(const Transcript&) const = default;
};

// The transcript as the expectation lines that would state it, so that a failure reads like the
// file and a new case's answer can be checked by hand against what was written.
std::string as_expectation_lines(const Transcript& t) {
  std::string text;
  for (const std::string& line : t.out) {
    text += line.empty() ? ";; out:\n" : ";; out: " + line + "\n";
  }
  std::string_view rest = t.result;
  bool first = true;
  while (true) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (first) {
      text += ";; ";
      text += line;
    } else {
      text += line.empty() ? ";; |" : ";; | " + std::string(line);
    }
    text += '\n';
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
    first = false;
  }
  return text;
}

struct Case {
  int line = 0;  // where its expectation block starts, 1-based
  std::string source;
  Transcript expected;
};

// What is wrong with a file's form, and on which line (1-based).
struct Fault {
  int line;
  std::string what;

  bool operator==(const Fault&) const = default;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << "line " << f.line << ": " << f.what; }

struct ConformanceFile {
  std::vector<Case> cases;
  std::vector<Fault> faults;
};

enum class Marker { None, Out, Value, Error, More };

const std::string kMalformed = "an expectation line is the marker alone or the marker, one space "
                               "and the text (a value or an error needs its text)";

Marker marker_of(std::string_view line) {
  if (line.starts_with(";; out:")) return Marker::Out;
  if (line.starts_with(";; =>")) return Marker::Value;
  if (line.starts_with(";; error:")) return Marker::Error;
  if (line.starts_with(";; |")) return Marker::More;
  return Marker::None;
}

std::size_t marker_length(Marker m) {
  switch (m) {
  case Marker::Out: return 7;
  case Marker::Value: return 5;
  case Marker::Error: return 9;
  case Marker::More: return 4;
  case Marker::None: break;
  }
  return 0;
}

// The text after the marker: nothing (for `;; out:` and `;; |`, an empty line) or one space and
// the text verbatim. A value or an error needs its text.
std::optional<std::string> marker_text(std::string_view line, Marker m) {
  std::string_view rest = line.substr(marker_length(m));
  const bool may_be_empty = m == Marker::Out || m == Marker::More;
  if (rest.empty() && may_be_empty) return std::string();
  if (rest.size() < 2 || rest[0] != ' ') return std::nullopt;
  return std::string(rest.substr(1));
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Splits a file into its cases: each case is the text since the previous expectation block (or
// the file's start) up to its own block of `;; out:` lines, one `;; =>` or `;; error:` line and
// its `;; |` continuation lines.
ConformanceFile parse_conformance_file(const std::string& text) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  ConformanceFile file;
  auto fault = [&](std::size_t index, const std::string& what) {
    file.faults.push_back({static_cast<int>(index) + 1, what});
  };
  std::string source;
  std::size_t source_start = 0;
  std::size_t i = 0;
  while (i < lines.size()) {
    const Marker m = marker_of(lines[i]);
    if (m == Marker::Out || m == Marker::Value || m == Marker::Error) {
      Case c;
      c.line = static_cast<int>(i) + 1;
      bool ok = true;
      for (; i < lines.size() && marker_of(lines[i]) == Marker::Out; ++i) {
        std::optional<std::string> out = marker_text(lines[i], Marker::Out);
        if (!out) {
          fault(i, kMalformed);
          ok = false;
        }
        c.expected.out.push_back(out.value_or(""));
      }
      const Marker end = i < lines.size() ? marker_of(lines[i]) : Marker::None;
      if (end != Marker::Value && end != Marker::Error) {
        fault(c.line - 1, "`;; out:` lines end with a `;; =>` or `;; error:` line");
        source.clear();
        source_start = i;
        continue;
      }
      std::optional<std::string> result = marker_text(lines[i], end);
      if (!result) {
        fault(i, kMalformed);
        ok = false;
      }
      c.expected.result = (end == Marker::Value ? "=> " : "error: ") + result.value_or("");
      for (++i; i < lines.size() && marker_of(lines[i]) == Marker::More; ++i) {
        std::optional<std::string> more = marker_text(lines[i], Marker::More);
        if (!more) {
          fault(i, kMalformed);
          ok = false;
        }
        c.expected.result += '\n' + more.value_or("");
      }
      if (blank(source)) {
        fault(c.line - 1, "no program text before this expectation");
        ok = false;
      }
      c.source = std::move(source);
      if (ok) file.cases.push_back(std::move(c));
      source.clear();
      source_start = i;
      continue;
    }
    if (m == Marker::More) {
      fault(i, "a `;; |` line continues a `;; =>` or `;; error:` line");
    } else {
      const std::string_view unindented = lines[i].substr(
          std::min(lines[i].size(), lines[i].find_first_not_of(" \t")));
      if (unindented.size() != lines[i].size() && marker_of(unindented) != Marker::None)
        fault(i, "an expectation line starts at the beginning of its line");
    }
    source += lines[i];
    source += '\n';
    ++i;
  }
  if (!blank(source)) {
    std::size_t at = source_start;
    while (at < lines.size() && blank(lines[at])) ++at;
    fault(at, "this text has no expectation after it");
  }
  if (file.cases.empty() && file.faults.empty()) fault(0, "the file has no case");
  return file;
}

// ---- Running a case ----

// Files below prelude/ run with the prelude loaded, the others on a bare machine.
bool needs_prelude(const std::string& name) { return name.starts_with("prelude/"); }

// The `console` effect as the default host handler answers it: a string's text or the readable
// form of anything else, for the first argument, through the same writer as the printing builtins,
// so both land in one transcript.
std::expected<HandlerOutcome, VmError> console_to_stdout(Vm& vm, Spur operation,
                                                         std::vector<Value> args) {
  const std::string_view op = vm.interner.resolve(operation);
  if (op != "print" && op != "println") return HandlerOutcome::resume(Value::nil());
  std::string text;
  if (!args.empty()) {
    if (std::optional<std::string_view> raw = string_view_of(vm.heap, args[0])) {
      text = *raw;
    } else if (Guarded<void> ok =
                   append_readable(PrintEnv{vm.heap, vm.interner, vm.types}, args[0], text);
               !ok) {
      return std::unexpected(to_vm_error(ok.error()));
    }
  }
  if (op == "println") text += '\n';
  stdout_write(text);
  return HandlerOutcome::resume(Value::nil());
}

// A machine for cases, bare or with the prelude, its `console` effect answered as the default
// host answers it.
std::unique_ptr<Vm> case_machine(bool with_prelude_loaded) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  if (with_prelude_loaded) {
    std::expected<std::unique_ptr<Vm>, EngineError> with_prelude = vm_with_prelude();
    if (!with_prelude) {
      ADD_FAILURE() << "the prelude failed to load: " << to_string(with_prelude.error());
      return nullptr;
    }
    vm = std::move(*with_prelude);
  }
  EXPECT_TRUE(
      register_host_handler(*vm, "console", engine_cases::host_handler(console_to_stdout)));
  return vm;
}

// Runs one case. Whatever the outcome, the machine must be back at rest, and a value must print
// both ways.
Transcript run_on(Vm& vm, const std::string& source) {
  testing::internal::CaptureStdout();
  const std::expected<Value, EngineError> result = vm_eval(vm, source);
  stdout_flush();
  const std::string printed = testing::internal::GetCapturedStdout();
  engine_cases::expect_machine_at_rest(vm);

  Transcript t;
  for (std::string_view rest = printed; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    t.out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (result) {
    const PrintEnv env{vm.heap, vm.interner, vm.types};
    Guarded<std::string> readable = print_readable(env, *result);
    EXPECT_TRUE(display_value(env, *result).has_value()) << "the value does not display";
    t.result = readable ? "=> " + *readable : "unprintable result";
  } else {
    t.result = "error: " + to_string(result.error());
  }
  return t;
}

// ---- The lists: pending.txt and session.txt ----

struct ListEntry {
  std::string name;
  int line;
};

// One program name per line; '#' starts a comment, blank lines are ignored.
std::vector<ListEntry> list_entries(const char* list) {
  std::vector<ListEntry> entries;
  std::istringstream lines(read_file(SUITE_DIR / list));
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    line = line.substr(0, line.find('#'));
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r");
    entries.push_back({line.substr(first, last - first + 1), number});
  }
  return entries;
}

bool is_listed(const char* list, const std::string& name) {
  const std::vector<ListEntry> entries = list_entries(list);
  return std::any_of(entries.begin(), entries.end(),
                     [&](const ListEntry& e) { return e.name == name; });
}

// ---- The suite ----

class Conformance : public testing::TestWithParam<std::string> {};

TEST_P(Conformance, EveryCaseAnswersAsWritten) {
  const std::string& name = GetParam();
  const fs::path path = SUITE_DIR / (name + ".qv");
  const std::string file_name = path.string();
  const ConformanceFile file = parse_conformance_file(read_file(path));
  // A malformed file fails whether it is pending or not: its cases are not what they seem.
  for (const Fault& fault : file.faults) {
    ADD_FAILURE_AT(file_name.c_str(), fault.line) << fault.what;
  }

  struct Failure {
    const Case* c;
    Transcript actual;
  };
  std::vector<Failure> failures;
  for (const Case& c : file.cases) {
    testing::ScopedTrace trace(file_name.c_str(), c.line, "the case whose expectation is here");
    const std::unique_ptr<Vm> vm = case_machine(needs_prelude(name));
    if (!vm) return;
    Transcript actual = run_on(*vm, c.source);
    if (actual != c.expected) failures.push_back({&c, std::move(actual)});
  }

  if (is_listed("pending.txt", name)) {
    EXPECT_FALSE(failures.empty() && file.faults.empty())
        << name << " passes now: remove it from tests/conformance/pending.txt";
    if (!failures.empty()) GTEST_SKIP() << "pending: " << name;
    return;
  }
  for (const Failure& f : failures) {
    // Verbatim, so that a new case's answer can be read off and checked by hand.
    ADD_FAILURE_AT(file_name.c_str(), f.c->line)
        << name << "\n--- expected\n"
        << as_expectation_lines(f.c->expected) << "--- actual\n"
        << as_expectation_lines(f.actual);
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, Conformance, testing::ValuesIn(program_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string id = info.param;
                           for (char& c : id) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return id;
                         });

// The files of session.txt also run as a session would: every case, one after another on one
// shared bare machine, twice over, so that the second round meets the definitions of the first.
// They use their own names, so sharing a machine changes none of their answers.
TEST(ConformanceSession, ListedCasesAnswerAsWrittenOnOneSharedMachine) {
  const std::unique_ptr<Vm> vm = case_machine(false);
  for (int round = 1; round <= 2; ++round) {
    for (const ListEntry& e : list_entries("session.txt")) {
      const std::string file_name = (SUITE_DIR / (e.name + ".qv")).string();
      const ConformanceFile file = parse_conformance_file(read_file(file_name));
      for (const Case& c : file.cases) {
        testing::ScopedTrace trace(file_name.c_str(), c.line, "the case whose expectation is here");
        const Transcript actual = run_on(*vm, c.source);
        if (actual != c.expected) {
          ADD_FAILURE_AT(file_name.c_str(), c.line)
              << e.name << ", round " << round << " on the shared machine\n--- expected\n"
              << as_expectation_lines(c.expected) << "--- actual\n"
              << as_expectation_lines(actual);
        }
      }
    }
  }
}

// A stale entry would keep a name on a list after its program was renamed or removed. The
// session runs on a bare machine, and a program that fails alone has no answer to keep there.
TEST(ConformanceLists, NameOnlyExistingProgramsOnce) {
  const std::vector<std::string> names = program_names();
  for (const char* list : {"pending.txt", "session.txt"}) {
    std::map<std::string, int> first_line;
    for (const ListEntry& e : list_entries(list)) {
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), e.name))
          << list << " line " << e.line << ": no program " << e.name;
      const auto [at, fresh] = first_line.emplace(e.name, e.line);
      EXPECT_TRUE(fresh) << list << " line " << e.line << ": " << e.name
                         << " is already listed on line " << at->second;
      if (std::string_view(list) == "session.txt") {
        EXPECT_FALSE(needs_prelude(e.name))
            << "session.txt line " << e.line << ": " << e.name << " needs the prelude";
        EXPECT_FALSE(is_listed("pending.txt", e.name))
            << "session.txt line " << e.line << ": " << e.name << " is pending";
      }
    }
  }
}

// The reading of the format itself, on small files: where one case ends and the next begins, the
// forms of each expectation line, and the mistakes a hand-written file can make.
struct FormatCase {
  const char* text;
  std::vector<Case> cases;
  std::vector<Fault> faults;
};

TEST(ConformanceFormat, SplitsCasesAndReadsTheirExpectations) {
  const std::vector<FormatCase> table = {
      {"(+ 1 2)\n;; => 3\n", {{2, "(+ 1 2)\n", {{}, "=> 3"}}}, {}},
      // Printed lines, an empty one, text kept verbatim (inner spaces included), then an error.
      {"; why\n(println 1)\n;; out: 1\n;; out:\n;; out:  two  spaces \n;; error: Oops: x\n",
       {{3, "; why\n(println 1)\n", {{"1", "", " two  spaces "}, "error: Oops: x"}}},
       {}},
      // A second case starts after the first one's block, blank lines and comments included.
      {"(def a 1)\n;; => #'a\n\n; next\na\n;; => 1\n",
       {{2, "(def a 1)\n", {{}, "=> #'a"}}, {6, "\n; next\na\n", {{}, "=> 1"}}},
       {}},
      // A value that spans lines, one of them empty; no line feed at the file's end.
      {"\"a\nb\"\n;; => \"a\n;; |\n;; | b\"", {{3, "\"a\nb\"\n", {{}, "=> \"a\n\nb\""}}}, {}},
      {"1\n;; out: x\n2\n;; => 2\n",
       {{4, "2\n", {{}, "=> 2"}}},
       {{2, "`;; out:` lines end with a `;; =>` or `;; error:` line"}}},
      {"1\n;; => 1\n;; => 2\n", {{2, "1\n", {{}, "=> 1"}}},
       {{3, "no program text before this expectation"}}},
      {"1\n;; =>1\n;; error:\n",
       {},
       {{2, kMalformed}, {3, kMalformed},
        {3, "no program text before this expectation"}}},
      {"1\n;; => 1\n;; |x\n", {}, {{3, kMalformed}}},
      {"1\n;; |x\n;; => 1\n  ;; => 2\n",
       {{3, "1\n;; |x\n", {{}, "=> 1"}}},
       {{2, "a `;; |` line continues a `;; =>` or `;; error:` line"},
        {4, "an expectation line starts at the beginning of its line"},
        {4, "this text has no expectation after it"}}},
      {"1\n;; => 1\n(+ 1 1)\n", {{2, "1\n", {{}, "=> 1"}}},
       {{3, "this text has no expectation after it"}}},
      {"; nothing yet\n", {}, {{1, "this text has no expectation after it"}}},
      {"", {}, {{1, "the file has no case"}}},
  };
  for (const FormatCase& row : table) {
    SCOPED_TRACE(row.text);
    const ConformanceFile file = parse_conformance_file(row.text);
    EXPECT_EQ(file.faults, row.faults);
    ASSERT_EQ(file.cases.size(), row.cases.size());
    for (std::size_t i = 0; i < row.cases.size(); ++i) {
      EXPECT_EQ(file.cases[i].line, row.cases[i].line);
      EXPECT_EQ(file.cases[i].source, row.cases[i].source);
      EXPECT_EQ(file.cases[i].expected.out, row.cases[i].expected.out);
      EXPECT_EQ(file.cases[i].expected.result, row.cases[i].expected.result);
    }
  }
}

} // namespace
} // namespace quorvex
