// A root source for the tests that drive a heap without a machine: exactly the values it lists.
#pragma once

#include <vector>

#include "value/heap.hpp"

namespace quorvex {

struct TestRoots final : RootSource {
  std::vector<Value> values;
  void append_roots(std::vector<HeapKey>& out) const override {
    for (const Value& v : values)
      append_value_root(out, v);
  }
};

} // namespace quorvex
