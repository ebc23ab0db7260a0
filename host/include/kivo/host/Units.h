#pragma once

#include <kivo/host/Api.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kivo::host {

/// A duration such as "10ms", "1.5s", "250us", "2min" (units ns, us, ms, s,
/// min, h); a bare number is in bareUnit. Throws std::invalid_argument with
/// a text naming the input when it is malformed, negative or too large.
KIVO_HOST_API std::chrono::nanoseconds parseDuration(const std::string& text, std::chrono::nanoseconds bareUnit);

/// parseDuration() of a setting that a timer will use: also refuses what
/// is shorter than minimum or longer than the longest timer (INT32_MAX ms).
KIVO_HOST_API std::chrono::nanoseconds checkDuration(const std::string& text, std::chrono::nanoseconds bareUnit,
                                                     std::chrono::nanoseconds minimum);

/// A size in bytes such as "4096", "64KiB", "1MiB", "2GiB", "500kB", "1MB"
/// (B, kB, MB, GB: powers of 1000; KiB, MiB, GiB: powers of 1024). Throws
/// std::invalid_argument when malformed or too large.
KIVO_HOST_API std::uint64_t parseSize(const std::string& text);

}  // namespace kivo::host
