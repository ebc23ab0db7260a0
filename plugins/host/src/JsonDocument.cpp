#include "JsonDocument.h"

#include <Pt/CountingCursor.h>

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zun::core::json {

namespace {

// What nlohmann-json found wrong, without its exception name and position.
std::string reason(const nlohmann::json::exception& e, const std::string& token) {
  if (e.id == 406) return "number out of range: " + token;
  std::string_view text = e.what();
  if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  if (text.starts_with("parse error")) {
    if (const auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

// Builds the document from the parser's events and checks the rules the
// parser itself does not have.
class Builder {
public:
  Builder(std::string_view text, const std::size_t& taken) : text_(text), taken_(taken) {}

  Value take() { return std::move(root_); }

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(Value::number_integer_t value) { return add(value); }
  bool number_unsigned(Value::number_unsigned_t value) { return add(value); }
  bool number_float(Value::number_float_t value, const std::string&) { return add(value); }
  bool string(std::string& value) { return add(std::move(value)); }
  bool binary(Value::binary_t&) { return false; }  // never in a JSON text
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Open& object = open_.back();
    if (!object.names.insert(name).second) fail(taken_, "duplicate member \"" + name + "\"");
    object.key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t byte, const std::string& token, const nlohmann::json::exception& e) {
    // byte counts what was read up to and including the offending character.
    fail(byte == 0 ? 0 : byte - 1, reason(e, token));
  }

private:
  struct Open {
    Value* value;
    std::unordered_set<std::string> names;
    std::string key;
  };

  [[noreturn]] void fail(std::size_t offset, const std::string& what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw std::runtime_error("JSON line " + std::to_string(line) + " column " + std::to_string(column) + ": " + what);
  }

  Value* place(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    // The names were checked in key(); append without another search.
    auto& members = parent.value->get_ref<Value::object_t&>();
    members.emplace_back(std::move(parent.key), std::move(value));
    return &members.back().second;
  }

  bool add(Value value) {
    place(std::move(value));
    return true;
  }

  bool open(Value container) {
    if (open_.size() >= kMaxDepth) fail(taken_ - 1, "nested too deeply");
    Value* at = place(std::move(container));
    open_.push_back({at, {}, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t& taken_;
  Value root_;
  std::vector<Open> open_;
};

}  // namespace

Kind kindOf(const Value& value) {
  if (value.is_boolean()) return Kind::boolean;
  if (value.is_number()) return Kind::number;
  if (value.is_string()) return Kind::string;
  if (value.is_array()) return Kind::array;
  if (value.is_object()) return Kind::object;
  return Kind::null;
}

const char* describe(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "a boolean";
    case Kind::number: return "a number";
    case Kind::string: return "a string";
    case Kind::array: return "an array";
    case Kind::object: return "an object";
  }
  return "a value";
}

Value parse(std::string_view text) {
  std::size_t taken = 0;
  Builder builder(text, taken);
  if (!Value::sax_parse(Pt::CountingCursor(text.data(), &taken), Pt::CountingCursor(text.data() + text.size(), &taken),
                        &builder))
    throw std::runtime_error("JSON: unreadable document");
  return builder.take();
}

}  // namespace zun::core::json
