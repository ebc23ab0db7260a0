#pragma once

// The JSON documents of the host's configuration files, read by nlohmann-json
// with the rules the files have always had: no duplicate member, nesting
// limited, every number finite.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace zun::core::json {

/// A document; objects keep their members in document order.
using Value = nlohmann::ordered_json;

enum class Kind { null, boolean, number, string, array, object };

Kind kindOf(const Value& value);
/// The kind as a word for error texts ("a string", "an object", ...).
const char* describe(Kind kind);

constexpr std::size_t kMaxDepth = 64;

/// Parses one JSON document. Throws std::runtime_error "JSON line L column C:
/// what" for a syntax error, a duplicate member, nesting deeper than
/// kMaxDepth levels or a number out of range.
Value parse(std::string_view text);

}  // namespace zun::core::json
