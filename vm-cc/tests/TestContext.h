#pragma once

#include <kivo/vm/Context.h>

#include <cstdint>
#include <string>

namespace kivo::vm::testing {

// A context with inert runtime services, for the members that the base
// class implements itself.
class TestContext : public Context {
public:
  explicit TestContext(unsigned char* stack = nullptr, std::uint64_t stackSize = 0) : Context(stack, stackSize) {}

  using Context::updateStaticData;

  void message(int, std::string const&) override {}
  void enterFunction(std::string const&, unsigned) override {}
  void updateLine(int) override {}
  void enterCall(std::string const&, int) override {}
  void leaveCall() override {}
  unsigned char* getStaticSection(char const*) override { return nullptr; }
  void* resolveSymbol(std::string const&, std::string const&) override { return nullptr; }
  Symbol const* firstSymbol() override { return nullptr; }
  Symbol const* findSymbol(std::string const&) override { return nullptr; }
  std::uint64_t writeSymbol(Symbol const*, unsigned char const*, unsigned, unsigned) override { return 0; }
  std::uint64_t readSymbol(Symbol const*, unsigned char*, unsigned, unsigned) override { return 0; }
};

}  // namespace kivo::vm::testing
