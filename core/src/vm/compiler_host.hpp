// The compiler's view of a machine: its interner, its globals, its prototype table, and the heap
// and run loop in which macro expanders run.
//
//   VmCompilerHost host(vm);
//   Compiler compiler = new_compiler(host);   // host must outlive the compiler
#pragma once

#include "compiler/compiler.hpp"
#include "vm/vm.hpp"

namespace quorvex {

class VmCompilerHost final : public CompilerHost {
public:
  explicit VmCompilerHost(Vm& vm) : vm_(vm) {}

  Interner& interner() override { return vm_.interner; }
  std::optional<std::uint32_t> global_index(Spur name) const override {
    auto it = vm_.global_index.find(name);
    if (it == vm_.global_index.end() || it->second >= vm_.globals.size()) return std::nullopt;
    return it->second;
  }
  Value global_value(std::uint32_t index) const override {
    return index < vm_.globals.size() ? vm_.globals[index] : Value::nil();
  }
  std::vector<std::uint32_t> next_prototype_indices(std::size_t count) const override {
    return quorvex::next_prototype_indices(vm_, count);
  }

  TypeRegistry& types() override { return vm_.types; }

  Heap& machine_heap() override { return vm_.heap; }
  std::uint32_t install_prototype(Prototype prototype) override {
    ++machine_changes_;
    return add_prototype(vm_, std::move(prototype));
  }
  // The host rebuilds the roots from the table when the loan ends; until then the closure is
  // kept here (a replaced one too, harmlessly).
  void keep_macro(HeapKey closure) override {
    ++machine_changes_;
    vm_.macro_roots.push_back(closure);
  }
  NativeResult call_macro(Value expander, std::span<const Value> arguments) override {
    ++machine_changes_;
    return call_value_from_native(vm_, expander, arguments);
  }

  Vm& vm() { return vm_; }

  // Whether the compilation so far did anything to the machine beyond reading its tables and
  // interning names: ran an expander (the program's own code), defined a macro or a data type.
  bool changed_machine() const { return machine_changes_ != 0 || vm_.types.size() != types_; }

private:
  Vm& vm_;
  std::uint64_t machine_changes_ = 0;
  std::size_t types_ = vm_.types.size();
};

} // namespace quorvex
