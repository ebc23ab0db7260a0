#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::imagegen {

/// A failure in a JSON text, with the 1-based line and column (in bytes) of
/// the place it was found; what() reads "LINE:COLUMN: message".
class JsonError : public std::runtime_error {
public:
  JsonError(int line, int column, const std::string& message);
  int line() const { return line_; }
  int column() const { return column_; }

private:
  int line_;
  int column_;
};

/// One value of a JSON document with the position where it starts.
/// Objects keep their keys in document order; numbers keep their literal
/// text and are converted on request. A plain value: copy freely.
class JsonValue {
public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind() const { return kind_; }
  int line() const { return line_; }
  int column() const { return column_; }
  /// "null", "boolean", "number", "string", "array" or "object".
  const char* kindName() const;

  bool boolean() const;
  /// The decoded text of a string.
  const std::string& string() const;
  const std::vector<JsonValue>& items() const;
  const std::vector<std::string>& keys() const;
  /// The values of an object, in the order of keys().
  const std::vector<JsonValue>& values() const;
  /// The value of key in an object, or null when absent.
  const JsonValue* find(std::string_view key) const;

  /// A number that is an integer without fraction or exponent, within range.
  std::uint64_t asUnsigned(std::uint64_t max) const;
  std::int64_t asSigned(std::int64_t min, std::int64_t max) const;
  double asDouble() const;

  /// Throws JsonError at this value's position.
  [[noreturn]] void fail(const std::string& message) const;

private:
  friend class JsonParser;

  void expect(Kind kind) const;

  Kind kind_ = Kind::Null;
  int line_ = 1;
  int column_ = 1;
  bool boolean_ = false;
  std::string text_;  // string contents or number literal
  std::vector<JsonValue> items_;
  std::vector<std::string> keys_;
};

/// Parses a complete JSON document (RFC 8259): UTF-8 only, no comments, no
/// trailing commas, no duplicate keys, at most 256 levels of nesting, and
/// nothing but white space after the value. Throws JsonError.
JsonValue parseJson(std::string_view text);

}  // namespace kivo::imagegen
