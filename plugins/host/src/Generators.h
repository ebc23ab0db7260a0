#pragma once

#include <zun/core/Host.h>

#include <string>

namespace zun::core {

Generator constantGenerator(double value);
/// before until time at (seconds), after from then on.
Generator stepGenerator(double before, double after, double at);
/// start + slope * time.
Generator rampGenerator(double start, double slope);
/// offset + amplitude * sin(2 pi frequency time + phase).
Generator sineGenerator(double amplitude, double frequency, double offset, double phase);
/// One value per sample from a column of a CSV file (',' or ';' between
/// fields; a first line that is no number is a header), holding the last
/// value after the end. Throws std::runtime_error naming file and line.
Generator csvGenerator(const std::string& file, unsigned column);

}  // namespace zun::core
