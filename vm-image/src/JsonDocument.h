#pragma once

#include <kivo/imagegen/Json.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivo::imagegen {

class JsonDocument;

/// One value of a JsonDocument, which must outlive it: a view that knows
/// where in the text the value starts. Copy freely.
class JsonValue {
public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  JsonValue(const JsonDocument& document, const nlohmann::ordered_json& value)
      : document_(&document), value_(&value) {}

  Kind kind() const;
  /// "null", "boolean", "number", "string", "array" or "object".
  const char* kindName() const;

  bool boolean() const;
  /// The decoded text of a string.
  std::string string() const;
  std::vector<JsonValue> items() const;
  std::vector<std::string> keys() const;
  /// The values of an object, in the order of keys().
  std::vector<JsonValue> values() const;
  /// The value of key in an object, or nothing when absent.
  std::optional<JsonValue> find(std::string_view key) const;

  /// A number that is an integer without fraction or exponent, within range.
  std::uint64_t asUnsigned(std::uint64_t max) const;
  std::int64_t asSigned(std::int64_t min, std::int64_t max) const;

  /// Throws JsonError at this value's position.
  [[noreturn]] void fail(const std::string& message) const;

private:
  void expect(Kind kind) const;
  /// A number as it was written.
  const std::string& literal() const;

  const JsonDocument* document_;
  const nlohmann::ordered_json* value_;
};

/// A JSON text read by nlohmann-json (RFC 8259: UTF-8 only, no comments, no
/// trailing commas, nothing but white space after the value) with the rules
/// of unit descriptions on top: no duplicate keys and at most 256 levels of
/// nesting. Keeps the line and column where each value starts, and each
/// number as written. Objects keep their keys in document order.
class JsonDocument {
public:
  /// Throws JsonError.
  explicit JsonDocument(std::string_view text);
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  JsonValue root() const { return JsonValue(*this, root_); }

private:
  friend class JsonValue;

  struct Place {
    int line = 1;
    int column = 1;
    std::string literal;  // numbers only
  };

  const Place& place(const nlohmann::ordered_json& value) const { return places_.at(&value); }

  nlohmann::ordered_json root_;
  std::unordered_map<const nlohmann::ordered_json*, Place> places_;
};

}  // namespace kivo::imagegen
