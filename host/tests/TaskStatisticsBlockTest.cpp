// The task statistics as the read-only program __tasks, read by path
// through the symbol manager beside an application whose own names come
// close to it.
#include "TaskStatisticsBlock.h"

#include <kivo/imagegen/ImageWriter.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

namespace {

using kivo::host::TaskStatistics;
using kivo::host::TaskStatisticsBlock;
using kivo::imagegen::globalAddress;
using kivo::imagegen::scalar;
using kivo::vm::Access;
using kivo::vm::DataType;
using namespace std::chrono_literals;

constexpr std::int64_t us = 1000;  // ns

/// A unit whose global is called __tasks and whose program Main has a
/// variable __tasks and one called cycles, attached with the statistics of
/// Main, whose clock the test moves.
class TaskStatisticsBlockTest : public ::testing::Test {
protected:
  void SetUp() override {
    kivo::imagegen::UnitSpec described;
    described.name = "App";
    described.align = 4;
    described.globals = {scalar("__tasks", DataType::DINT, 4, globalAddress(0), Access::Global)};
    described.globalMem.assign(4, 0);
    kivo::imagegen::PouSpec main;
    main.name = "Main";
    main.frameSize = 16;
    main.parameters = {scalar("__tasks", DataType::DINT, 4, 0), scalar("cycles", DataType::DINT, 4, 8)};
    main.staticImage.assign(16, 0);
    described.pous = {main};
    std::istringstream image(kivo::imagegen::writeImage(described));
    unit_ = kivo::vm::VirtualMachine::load(image, {}, true, false);
    ASSERT_NE(unit_, nullptr);
    program_ = kivo::vm::VirtualMachine::loadProgram(*unit_, "Main", false);
    ASSERT_NE(program_, nullptr);
    block_ = std::make_unique<TaskStatisticsBlock>(std::vector<TaskStatisticsBlock::Source>{{"Main", &stats_}},
                                                   [this] { return now_; });
    symbols_.attach(*unit_, {program_, block_.get()});
  }
  void TearDown() override {
    symbols_.dettach();
    block_.reset();
    kivo::vm::VirtualMachine::unloadProgram(program_);
    kivo::vm::VirtualMachine::unload(unit_);
  }

  /// The eight bytes at path, read through the symbol manager.
  std::int64_t read(const std::string& path) {
    const kivo::vm::Symbol* symbol = symbols_.find(path);
    if (symbol == nullptr) {
      ADD_FAILURE() << "not found: " << path;
      return -1;
    }
    std::int64_t value = 0;
    EXPECT_EQ(symbols_.read(*symbol, reinterpret_cast<unsigned char*>(&value), sizeof value, true, 0), 8u) << path;
    return value;
  }

  kivo::vm::Unit* unit_ = nullptr;
  kivo::vm::ProgramInfo* program_ = nullptr;
  TaskStatistics stats_;
  TaskStatisticsBlock::Clock::time_point now_{};
  std::unique_ptr<TaskStatisticsBlock> block_;
  kivo::vm::SymbolManager symbols_;
};

TEST_F(TaskStatisticsBlockTest, EveryFieldReadsByPathAsTheStatisticsStandNow) {
  stats_.record(40 * us, 10 * us, false);
  stats_.record(50 * us, 30 * us, true);
  stats_.record(2000 * us, 20 * us, false);
  stats_.addWatchdogViolation();
  const auto now = stats_.snapshot();
  const struct {
    const char* field;
    std::int64_t value;  // counts, or microseconds
  } expected[] = {
      {"cycles", 3},
      {"overruns", 1},
      {"watchdogViolations", 1},
      {"execLast", 20},
      {"execMin", 10},
      {"execMean", 20},
      {"execMax", 30},
      {"lateP50", now.latePercentile(0.5) / us},
      {"lateP99", now.latePercentile(0.99) / us},
      {"lateMax", 2000},
      {"windowCycles", 3},
      {"windowLateP50", now.latePercentile(0.5) / us},
      {"windowLateP99", now.latePercentile(0.99) / us},
      {"windowLateMax", 2000},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.field);
    EXPECT_EQ(read(std::string("__tasks.Main.") + e.field), e.value);
  }
  EXPECT_GE(read("__tasks.Main.lateP99"), 40);  // the percentiles are not all zero
  // Paths do not mind case; a second read sees new cycles.
  stats_.record(0, us, false);
  EXPECT_EQ(read("__TASKS.main.CYCLES"), 4);

  const kivo::vm::Symbol* record = symbols_.find("__tasks.Main");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size(), 112u);
  EXPECT_EQ(record->memorySection(), 1u);  // after the application's program
  EXPECT_EQ(symbols_.find("__tasks.Main.nothing"), nullptr);
  EXPECT_EQ(symbols_.find("__tasks.Other.cycles"), nullptr);
}

TEST_F(TaskStatisticsBlockTest, WritesAreRefusedAndTheApplicationsLikeNamedVariablesStayItsOwn) {
  stats_.record(0, us, false);
  const kivo::vm::Symbol* cycles = symbols_.find("__tasks.Main.cycles");
  ASSERT_NE(cycles, nullptr);
  const std::int64_t forged = 99;
  EXPECT_EQ(symbols_.write(*cycles, reinterpret_cast<const unsigned char*>(&forged), 8, true, 0), 0u);
  const kivo::vm::Symbol* record = symbols_.find("__tasks.Main");
  ASSERT_NE(record, nullptr);
  unsigned char zeros[112] = {};
  EXPECT_EQ(symbols_.write(*record, zeros, sizeof zeros, true, 0), 0u);
  EXPECT_EQ(read("__tasks.Main.cycles"), 1);

  // The application's own variables of the same names are found apart and
  // take writes.
  const struct {
    const char* path;
    unsigned section;
  } own[] = {{".__tasks", kivo::vm::VirtualMachine::offsetBaseGlobal()}, {"Main.__tasks", 0}, {"Main.cycles", 0}};
  std::int32_t value = 7;
  for (const auto& o : own) {
    SCOPED_TRACE(o.path);
    const kivo::vm::Symbol* symbol = symbols_.find(o.path);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->memorySection(), o.section);
    EXPECT_EQ(symbol->size(), 4u);
    EXPECT_EQ(symbols_.write(*symbol, reinterpret_cast<const unsigned char*>(&value), 4, true, 0), 4u);
    std::int32_t back = 0;
    EXPECT_EQ(symbols_.read(*symbol, reinterpret_cast<unsigned char*>(&back), 4, true, 0), 4u);
    EXPECT_EQ(back, value);
    ++value;
  }
  EXPECT_EQ(read("__tasks.Main.cycles"), 1);
}

TEST_F(TaskStatisticsBlockTest, TheWindowReachesBackToTheMarkBeforeTheLast) {
  for (int i = 0; i < 100; ++i) stats_.record(1000 * us, us, false);
  EXPECT_EQ(read("__tasks.Main.windowCycles"), 100);
  // Ten seconds on, a read sets the first mark: the window still starts at
  // the beginning.
  now_ += 10s;
  EXPECT_EQ(read("__tasks.Main.windowCycles"), 100);
  for (int i = 0; i < 10; ++i) stats_.record(5 * us, us, false);
  now_ += 9s;  // the mark is not old enough to move
  EXPECT_EQ(read("__tasks.Main.windowCycles"), 110);
  now_ += 1s;
  // Now the window starts at the first mark: the ten short cycles alone.
  EXPECT_EQ(read("__tasks.Main.windowCycles"), 10);
  EXPECT_LE(read("__tasks.Main.windowLateMax"), 6);
  EXPECT_LE(read("__tasks.Main.windowLateP99"), 6);
  EXPECT_EQ(read("__tasks.Main.lateMax"), 1000);
  EXPECT_EQ(read("__tasks.Main.cycles"), 110);
}

}  // namespace
