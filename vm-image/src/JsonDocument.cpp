#include "JsonDocument.h"

#include <Pt/CountingCursor.h>

#include <charconv>
#include <iterator>
#include <unordered_set>
#include <utility>

namespace kivo::imagegen {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxDepth = 256;

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The 1-based line and column of a byte offset, counting characters.
std::pair<int, int> lineColumn(std::string_view text, std::size_t offset) {
  int line = 1;
  int column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {  // a character, not the rest of one
      ++column;
    }
  }
  return {line, column};
}

// What nlohmann-json found wrong, without its exception name and position.
std::string reason(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  if (text.starts_with("parse error")) {
    if (const auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

// Builds the document from the parser's events, noting where each value
// starts (in document order, the order of a depth-first walk) and checking
// the rules the parser itself does not have.
class Builder {
public:
  struct Start {
    std::size_t offset;
    std::string literal;
  };

  Builder(std::string_view text, const std::size_t& taken) : text_(text), taken_(taken) {}

  Json& root() { return root_; }
  std::vector<Start>& starts() { return starts_; }

  [[noreturn]] void fail(std::size_t offset, const std::string& message) const {
    const auto [line, column] = lineColumn(text_, offset);
    throw JsonError(line, column, message);
  }

  bool null() { return add(nullptr, ending(4)); }
  bool boolean(bool value) { return add(value, ending(value ? 4 : 5)); }
  bool number_integer(Json::number_integer_t value) { return number(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(value); }
  bool number_float(Json::number_float_t value, const std::string&) { return number(value); }
  bool string(std::string& value) { return add(std::move(value), stringStart()); }
  bool binary(Json::binary_t&) { return false; }  // never in a JSON text
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Open& object = open_.back();
    if (!object.names.insert(name).second) fail(stringStart(), "duplicate key \"" + name + "\"");
    object.key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t byte, const std::string&, const nlohmann::json::exception& e) {
    if (e.id == 406) {
      const auto [start, end] = numberSpan();
      fail(start, "number out of range: " + std::string(text_.substr(start, end - start)));
    }
    // byte counts what was read up to and including the offending character.
    fail(byte == 0 ? 0 : byte - 1, reason(e));
  }

private:
  struct Open {
    Json* value;
    std::unordered_set<std::string> names;
    std::string key;
  };

  std::size_t ending(std::size_t length) const { return taken_ >= length ? taken_ - length : 0; }

  // The opening quote of the string whose closing quote was taken last: the
  // nearest quote before it that no backslash escapes.
  std::size_t stringStart() const {
    for (std::size_t i = ending(1); i-- > 0;) {
      if (text_[i] != '"') continue;
      std::size_t backslashes = 0;
      while (backslashes < i && text_[i - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return i;
    }
    return 0;
  }

  // A number ends in a digit; the parser reads one character past it unless
  // the text ends there.
  std::pair<std::size_t, std::size_t> numberSpan() const {
    std::size_t end = std::min(taken_, text_.size());
    if (end > 0 && !(text_[end - 1] >= '0' && text_[end - 1] <= '9')) --end;
    std::size_t start = end;
    while (start > 0 && isNumberChar(text_[start - 1])) --start;
    return {start, end};
  }

  bool number(Json value) {
    const auto [start, end] = numberSpan();
    starts_.push_back({start, std::string(text_.substr(start, end - start))});
    place(std::move(value));
    return true;
  }

  bool add(Json value, std::size_t start) {
    starts_.push_back({start, {}});
    place(std::move(value));
    return true;
  }

  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    // The keys were checked in key(); append without another search.
    auto& members = parent.value->get_ref<Json::object_t&>();
    members.emplace_back(std::move(parent.key), std::move(value));
    return &members.back().second;
  }

  bool open(Json container) {
    const std::size_t start = ending(1);
    if (open_.size() >= kMaxDepth) fail(start, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    starts_.push_back({start, {}});
    Json* at = place(std::move(container));
    open_.push_back({at, {}, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t& taken_;
  Json root_;
  std::vector<Start> starts_;
  std::vector<Open> open_;
};

}  // namespace

JsonError::JsonError(int line, int column, const std::string& message)
    : std::runtime_error(std::to_string(line) + ":" + std::to_string(column) + ": " + message),
      line_(line),
      column_(column) {}

JsonDocument::JsonDocument(std::string_view text) {
  std::size_t taken = 0;
  Builder builder(text, taken);
  if (!Json::sax_parse(Pt::CountingCursor(text.data(), &taken), Pt::CountingCursor(text.data() + text.size(), &taken),
                       &builder)) {
    builder.fail(taken, "unreadable JSON text");
  }
  root_ = std::move(builder.root());
  // The walk meets the values in the order the parser reported them.
  std::vector<Builder::Start>& starts = builder.starts();
  std::size_t next = 0;
  auto note = [&](auto& self, const Json& value) -> void {
    Builder::Start& start = starts.at(next++);
    const auto [line, column] = lineColumn(text, start.offset);
    places_.emplace(&value, Place{line, column, std::move(start.literal)});
    if (value.is_structured())
      for (const Json& child : value) self(self, child);
  };
  note(note, root_);
}

JsonValue::Kind JsonValue::kind() const {
  if (value_->is_boolean()) return Kind::Bool;
  if (value_->is_number()) return Kind::Number;
  if (value_->is_string()) return Kind::String;
  if (value_->is_array()) return Kind::Array;
  if (value_->is_object()) return Kind::Object;
  return Kind::Null;
}

const char* JsonValue::kindName() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

void JsonValue::fail(const std::string& message) const {
  const JsonDocument::Place& place = document_->place(*value_);
  throw JsonError(place.line, place.column, message);
}

void JsonValue::expect(Kind kind) const {
  if (this->kind() == kind) return;
  static constexpr const char* kNames[] = {"null", "boolean", "number", "string", "array", "object"};
  fail(std::string("expected ") + kNames[static_cast<int>(kind)] + ", found " + kindName());
}

const std::string& JsonValue::literal() const { return document_->place(*value_).literal; }

bool JsonValue::boolean() const {
  expect(Kind::Bool);
  return value_->get<bool>();
}

std::string JsonValue::string() const {
  expect(Kind::String);
  return value_->get<std::string>();
}

std::vector<JsonValue> JsonValue::items() const {
  expect(Kind::Array);
  std::vector<JsonValue> items;
  for (const auto& item : *value_) items.emplace_back(*document_, item);
  return items;
}

std::vector<std::string> JsonValue::keys() const {
  expect(Kind::Object);
  std::vector<std::string> keys;
  for (const auto& member : value_->items()) keys.push_back(member.key());
  return keys;
}

std::vector<JsonValue> JsonValue::values() const {
  expect(Kind::Object);
  std::vector<JsonValue> values;
  for (const auto& member : *value_) values.emplace_back(*document_, member);
  return values;
}

std::optional<JsonValue> JsonValue::find(std::string_view key) const {
  expect(Kind::Object);
  const auto found = value_->find(key);
  if (found == value_->end()) return std::nullopt;
  return JsonValue(*document_, *found);
}

std::uint64_t JsonValue::asUnsigned(std::uint64_t max) const {
  expect(Kind::Number);
  const std::string& text = literal();
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value <= max) return value;
  fail("expected an integer from 0 to " + std::to_string(max) + ", found " + text);
}

std::int64_t JsonValue::asSigned(std::int64_t min, std::int64_t max) const {
  expect(Kind::Number);
  const std::string& text = literal();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= min && value <= max) {
    return value;
  }
  fail("expected an integer from " + std::to_string(min) + " to " + std::to_string(max) + ", found " + text);
}

}  // namespace kivo::imagegen
