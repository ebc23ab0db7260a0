// The variable tree's manager needs no header but its own to be used.
#include <kivo/ga/client/SymbolManager.h>

#include <gtest/gtest.h>

namespace {

TEST(SymbolManagerHeaderTest, ADetachedManagerFindsNothing) {
  kivo::ga::client::SymbolManager manager;
  EXPECT_EQ(manager.first(), nullptr);
  EXPECT_EQ(manager.find(".gTemp"), nullptr);
}

}  // namespace
