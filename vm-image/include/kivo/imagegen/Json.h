#pragma once

#include <kivo/imagegen/Api.h>

#include <stdexcept>
#include <string>

namespace kivo::imagegen {

/// A failure in a JSON text, with the 1-based line and column (in
/// characters) of the place it was found; what() reads "LINE:COLUMN: message".
class KIVO_IMAGEGEN_API JsonError : public std::runtime_error {
public:
  JsonError(int line, int column, const std::string& message);
  int line() const { return line_; }
  int column() const { return column_; }

private:
  int line_;
  int column_;
};

}  // namespace kivo::imagegen
