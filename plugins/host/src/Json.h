#pragma once

// A small JSON reader for the host's configuration files.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zun::core::json {

class Value {
public:
  enum class Kind { null, boolean, number, string, array, object };

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::null; }
  bool isBool() const { return kind_ == Kind::boolean; }
  bool isNumber() const { return kind_ == Kind::number; }
  bool isString() const { return kind_ == Kind::string; }
  bool isArray() const { return kind_ == Kind::array; }
  bool isObject() const { return kind_ == Kind::object; }

  bool boolean() const { return boolean_; }
  double number() const { return number_; }
  const std::string& string() const { return string_; }
  const std::vector<Value>& array() const { return array_; }
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }
  /// The member of that key, or null when absent or not an object.
  const Value* find(std::string_view key) const;

  static Value makeNull() { return Value(Kind::null); }
  static Value makeBool(bool b);
  static Value makeNumber(double n);
  static Value makeString(std::string s);
  static Value makeArray(std::vector<Value> items);
  static Value makeObject(std::vector<std::pair<std::string, Value>> members);

  /// The kind as a word for error texts ("a string", "an object", ...).
  static const char* describe(Kind kind);

private:
  explicit Value(Kind kind) : kind_(kind) {}
  Kind kind_;
  bool boolean_ = false;
  double number_ = 0.0;
  std::string string_;
  std::vector<Value> array_;
  std::vector<std::pair<std::string, Value>> members_;
};

/// Parses one JSON document; throws std::runtime_error naming line and
/// column. Nesting is limited to kMaxDepth levels.
constexpr int kMaxDepth = 64;
Value parse(std::string_view text);

}  // namespace zun::core::json
