#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zun::kivo {

/// The decimal integer at the start of text, after leading white space;
/// reading stops at the first character that is not part of the number.
/// None when the text does not begin with a number or it does not fit a long.
std::optional<long> leadingInteger(const std::string& text);

/// Appends the numbers of a coefficient text ("1; 0.5;;2") to list: pieces
/// between semicolons, empty ones skipped, each read as a decimal floating
/// point number from its start (a piece without one gives 0.0).
void appendCoefficients(const std::string& text, std::vector<double>& list);

}  // namespace zun::kivo
