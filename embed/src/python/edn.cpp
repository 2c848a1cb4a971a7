// parse_edn's routes from text to Python objects: the data route first (edn_data_route.hpp), the
// general reader when the text needs more, both with the same object builder (edn_builder.hpp)
// and its memos (edn_memos.hpp); and, for the tests' comparison, the route through reader forms
// (edn_forms.hpp).

// Opens the headers of the one translation unit (see edn_memos.hpp).
#define QUORVEX_EDN_UNIT

#include "edn.hpp"

#include <optional>
#include <utility>

#include "edn_builder.hpp"
#include "edn_data_route.hpp"
#include "edn_forms.hpp"
#include "edn_memos.hpp"
#include "errors.hpp"
#include "reader/basic_reader.hpp"
#include "reader/core_error.hpp"
#include "reader/form.hpp"
#include "reader/read_cursor.hpp"
#include "reader/reader.hpp"
#include "value/heap.hpp"

namespace quorvex {

namespace {

void raise_read_error(const CoreError& error) {
  raise_embed_error(EmbedError::invalid_edn(format_core_error(error)));
}

// What the general reader's cursor asks now and then: Ctrl-C stops a long reading, which then
// fails as "interrupted" while the builder holds the handler's exception.
class SignalMonitor final : public WalkMonitor {
public:
  explicit SignalMonitor(PyBuild& build) : build_(build) {}
  bool stop_walk() override { return build_.check_signals(); }

private:
  PyBuild& build_;
};

PyRef read_document(PyObject* src, std::string_view utf8, DepthCounter& depth) {
  ScratchLoan scratch;
  {
    PyBuild build(src, utf8, scratch->untracked);
    FastRead fast(utf8, build, *scratch, depth);
    PyRef last;
    if (fast.document(last)) return build.finish(last);
    if (build.raise_stop(last)) return PyRef();
    // What the data route made before it gave the text up goes before the general reader makes
    // it again.
    build.drop_form(last);
    if (build.raise_stop(last)) return PyRef();
  }
  ReadCursor cursor(utf8, std::nullopt, Positions::OffsetsOnly);
  PyBuild build(src, utf8, scratch->untracked);
  SignalMonitor monitor(build);
  cursor.set_monitor(&monitor);
  BasicReader<PyBuild> reader(cursor, build);
  PyRef last = PyRef::borrow(Py_None);
  while (!cursor.at_end()) {
    build.begin_form(last);
    PyRef node;
    if (!reader.read_form_into(node)) {
      if (build.raise_stop(last)) return PyRef();
      raise_read_error(*cursor.error());
      return PyRef();
    }
    last = std::move(node);
  }
  return build.finish(last);
}

} // namespace

PyRef parse_edn_object(PyObject* src, std::string_view utf8, DepthCounter& depth) {
  PyRef result = read_document(src, utf8, depth);
  // Ctrl-C once more at the very end, when the reading's own storage is gone: a signal that came
  // after the last question would be seen only once the result is back in Python, whose
  // unwinding would then free all of it at once, for seconds, before the KeyboardInterrupt got
  // out.
  if (result && PyErr_CheckSignals() < 0) {
    release_later(result.release());
    return PyRef();
  }
  return result;
}

PyRef parse_edn_via_forms(std::string_view src) {
  // No span wrappers: nothing here reports a location past the reader's own errors.
  Reader reader(src, std::nullopt, Spans::Drop);
  Form last;
  bool any = false;
  while (!reader.at_end()) {
    auto form = reader.read_form();
    if (!form) {
      raise_read_error(form.error());
      return PyRef();
    }
    last = std::move(*form);
    any = true;
  }
  if (!any) return PyRef::borrow(Py_None);
  PyMaker make;
  FormToPy conversion(make);
  return conversion.convert(last);
}

} // namespace quorvex
