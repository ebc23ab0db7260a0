#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The task statistics a controller serves beside the application: a read-
// only program named kTaskStatisticsProgram, listed after the application's
// programs, whose variables are one record per running program, named after
// it and in the order of the program list. Its path is
// __tasks.<program>.<field>, for example __tasks.Main.cycles. No IEC
// identifier can be __tasks (an identifier holds no two underscores in a
// row), so the name never meets an application's, and a controller refuses
// to run a program of that name. Every field is eight bytes, little-endian:
// counts as ULINT, times as TIME (signed microseconds).
namespace kivo::ga::protocol {

inline constexpr std::string_view kTaskStatisticsProgram = "__tasks";

struct TaskStatisticsField {
  std::string_view name;
  std::uint32_t type;  // the variable model's data type code
  std::uint32_t offset;
};

inline constexpr std::uint32_t kUlintType = 9;
inline constexpr std::uint32_t kTimeType = 24;
inline constexpr std::uint32_t kTaskStatisticsFieldSize = 8;

/// The fields of one record in memory order. The window fields reach back
/// at least kTaskStatisticsWindowSeconds: the controller sets a mark at a
/// read that finds the last mark that old, and a window runs from the mark
/// before the last (10 to 20 s back when read often). The others count
/// since the start.
inline constexpr std::array<TaskStatisticsField, 14> kTaskStatisticsFields{{
    {"cycles", kUlintType, 0},
    {"overruns", kUlintType, 8},
    {"watchdogViolations", kUlintType, 16},
    {"execLast", kTimeType, 24},
    {"execMin", kTimeType, 32},
    {"execMean", kTimeType, 40},
    {"execMax", kTimeType, 48},
    {"lateP50", kTimeType, 56},
    {"lateP99", kTimeType, 64},
    {"lateMax", kTimeType, 72},
    {"windowCycles", kUlintType, 80},
    {"windowLateP50", kTimeType, 88},
    {"windowLateP99", kTimeType, 96},
    {"windowLateMax", kTimeType, 104},
}};

inline constexpr std::uint32_t kTaskStatisticsRecordSize =
    static_cast<std::uint32_t>(kTaskStatisticsFields.size()) * kTaskStatisticsFieldSize;

inline constexpr int kTaskStatisticsWindowSeconds = 10;

}  // namespace kivo::ga::protocol
