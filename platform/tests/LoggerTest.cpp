#include <Pt/System/Logger.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pt::System::Logger;

struct CollectingSink : Pt::System::LogSink {
  std::mutex m;
  std::vector<Pt::System::LogRecord> records;
  void write(const Pt::System::LogRecord& r) override {
    std::lock_guard<std::mutex> lock(m);
    records.push_back(r);
  }
};

class LoggerTest : public ::testing::Test {
protected:
  void SetUp() override { previous_ = Logger::setSink(sink_); }
  void TearDown() override { Logger::setSink(previous_); }
  std::shared_ptr<CollectingSink> sink_ = std::make_shared<CollectingSink>();
  std::shared_ptr<Pt::System::LogSink> previous_;
};

TEST_F(LoggerTest, RecordIsBuiltOnlyWhenLevelAllowsIt) {
  Logger& log = Logger::get("test.built.only");
  Logger::setLevel("test.built.only", 200);
  int built = 0;
  auto make = [&] {
    ++built;
    return std::string("text");
  };
  log.logWith(300, make);
  PT_LOG(log, 300, "miss " << make());
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(sink_->records.empty());

  log.logWith(200, make);
  PT_LOG(log, 200, "failure " << make());
  EXPECT_EQ(built, 2);
  ASSERT_EQ(sink_->records.size(), 2u);
  EXPECT_EQ(sink_->records[1].logger, "test.built.only");
  EXPECT_EQ(sink_->records[1].level, 200);
  EXPECT_EQ(sink_->records[1].message, "failure text");
}

TEST_F(LoggerTest, LevelsByNameApplyToDescendantsUnlessMoreSpecific) {
  Logger& child = Logger::get("test.tree.a.child");
  Logger& other = Logger::get("test.tree.b");
  Logger::setLevel("test.tree", 300);
  EXPECT_EQ(child.level(), 300);
  EXPECT_EQ(other.level(), 300);
  Logger::setLevel("test.tree.a", 100);
  EXPECT_EQ(child.level(), 100);
  EXPECT_EQ(other.level(), 300);
  // A logger created after the setting gets it too; a name that only shares
  // a textual prefix does not.
  EXPECT_EQ(Logger::get("test.tree.c").level(), 300);
  EXPECT_EQ(Logger::get("test.treeish").level(), Logger::kDefaultLevel);
}

TEST_F(LoggerTest, ConfigureParsesAssignments) {
  Logger::configure("test.cfg=350");
  EXPECT_EQ(Logger::get("test.cfg").level(), 350);
  for (const char* bad : {"test.cfg", "=3", "test.cfg=", "test.cfg=abc", "test.cfg=3x", "test.cfg=Debug"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Logger::configure(bad), std::invalid_argument);
  }
  EXPECT_EQ(Logger::get("test.cfg").level(), 350);
  // Level names for people, as the numbers the kit writes at.
  const std::pair<const char*, int> names[] = {
      {"off", 0}, {"error", 200}, {"warning", 300}, {"info", 400}, {"debug", 500}};
  for (const auto& [name, level] : names) {
    SCOPED_TRACE(name);
    Logger::configure(std::string("test.cfg=") + name);
    EXPECT_EQ(Logger::get("test.cfg").level(), level);
  }
}

TEST_F(LoggerTest, NamesListsTheLoggersCreated) {
  Logger::get("test.listed.one");
  const std::vector<std::string> names = Logger::names();
  EXPECT_NE(std::find(names.begin(), names.end(), "test.listed.one"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(LoggerTest, SetSinkReturnsPreviousAndNullRestoresDefault) {
  auto mine = Logger::setSink(nullptr);
  EXPECT_EQ(mine, sink_);
  auto def = Logger::setSink(sink_);
  EXPECT_NE(def, nullptr);
  EXPECT_NE(def, sink_);
}

}  // namespace
