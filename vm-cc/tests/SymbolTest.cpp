#include <kivo/vm/Symbol.h>

#include "VirtualSlot.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using kivo::vm::Symbol;

// A leaf symbol that records its destruction.
class LeafSymbol : public Symbol {
public:
  explicit LeafSymbol(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~LeafSymbol() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

  std::string path() const override { return ".leaf"; }
  std::string name() const override { return ".leaf"; }
  unsigned memorySection() const override { return 2147483647u; }
  unsigned offset() const override { return 4; }
  unsigned size() const override { return 2; }
  int dataType() const override { return 3; }
  Symbol const* find(std::vector<std::string> const& components, std::size_t index,
                     std::map<std::string, Symbol const*>&) const override {
    return components.at(index) == name() ? this : nullptr;
  }
  Symbol const* first() const override { return nullptr; }
  Symbol const* next() const override { return nullptr; }
  Symbol const* parent() const override { return nullptr; }

private:
  bool* destroyed_;
};

TEST(SymbolTest, IsAnAbstractInterfaceWithTrivialCopying) {
  static_assert(std::is_abstract_v<Symbol>);
  static_assert(std::has_virtual_destructor_v<Symbol>);
  static_assert(std::is_copy_constructible_v<LeafSymbol> && std::is_copy_assignable_v<LeafSymbol>);
  // No data beyond the vtable pointer.
  static_assert(sizeof(Symbol) == sizeof(void*));
  bool destroyed = false;
  std::unique_ptr<Symbol> symbol = std::make_unique<LeafSymbol>(&destroyed);
  std::map<std::string, Symbol const*> cache;
  EXPECT_EQ(symbol->find({".leaf"}, 0, cache), symbol.get());
  symbol.reset();
  EXPECT_TRUE(destroyed) << "deleting through the interface skipped the implementation";
}

TEST(SymbolTest, VirtualSlotsKeepTheirOrder) {
  using kivo::vm::testing::vtableIndex;
  if (!kivo::vm::testing::kReadableMemberPointers) GTEST_SKIP() << "member pointer layout unknown here";
  EXPECT_EQ(vtableIndex(&Symbol::path), 2u);
  EXPECT_EQ(vtableIndex(&Symbol::name), 3u);
  EXPECT_EQ(vtableIndex(&Symbol::memorySection), 4u);
  EXPECT_EQ(vtableIndex(&Symbol::offset), 5u);
  EXPECT_EQ(vtableIndex(&Symbol::size), 6u);
  EXPECT_EQ(vtableIndex(&Symbol::dataType), 7u);
  EXPECT_EQ(vtableIndex(&Symbol::find), 8u);
  EXPECT_EQ(vtableIndex(&Symbol::first), 9u);
  EXPECT_EQ(vtableIndex(&Symbol::next), 10u);
  EXPECT_EQ(vtableIndex(&Symbol::parent), 11u);
}

}  // namespace
