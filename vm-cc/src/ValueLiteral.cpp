#include <kivo/vm/ValueLiteral.h>

#include <kivo/vm/Symbol.h>
#include <kivo/vm/ValueText.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kivo::vm {

namespace {

constexpr int kEnum = 23;

bool isArray(ValueLayout const& layout) {
  return !layout.members.empty() && !layout.members.front().name.empty() && layout.members.front().name[0] == '[';
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::int64_t loadSigned(unsigned char const* bytes, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = std::min<std::size_t>(size, 8); i-- > 0;) v = v << 8 | bytes[i];
  if (size > 0 && size < 8) {
    const std::uint64_t sign = std::uint64_t{1} << (8 * size - 1);
    v = (v ^ sign) - sign;
  }
  return static_cast<std::int64_t>(v);
}

void storeSigned(unsigned char* bytes, std::size_t size, std::int64_t value) {
  for (std::size_t i = 0; i < size && i < 8; ++i) bytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i));
}

// bytes holds the root's value, which starts at offset base of the whole.
std::string formatNode(ValueLayout const& layout, unsigned char const* bytes, std::size_t base, std::size_t size) {
  if (layout.offset < base || layout.offset - base > size || layout.size > size - (layout.offset - base))
    return "?";  // a layout that does not fit its own root
  unsigned char const* at = bytes + (layout.offset - base);
  if (layout.members.empty()) {
    if (layout.dataType == kEnum && !layout.enumerators.empty() && layout.size <= 8) {
      const std::int64_t value = loadSigned(at, layout.size);
      for (const auto& [name, v] : layout.enumerators)
        if (v == value) return name;
    }
    return ValueText::format(layout.dataType, at, layout.size);
  }
  const bool array = isArray(layout);
  std::string text(1, array ? '[' : '(');
  for (std::size_t i = 0; i < layout.members.size(); ++i) {
    if (i != 0) text += ", ";
    if (!array) text += layout.members[i].name + " := ";
    text += formatNode(layout.members[i], bytes, base, size);
  }
  text += array ? ']' : ')';
  return text;
}

/// Reads a text into a copy of the value, node by node.
class Reader {
public:
  /// value holds the root's bytes, which start at offset base of the whole.
  Reader(std::string_view text, unsigned char* value, std::size_t base, std::size_t size)
      : text_(text), value_(value), base_(base), size_(size) {}

  void value(ValueLayout const& layout) {
    skipBlanks();
    if (layout.members.empty())
      elementary(layout);
    else if (isArray(layout))
      array(layout);
    else
      structure(layout);
  }

  void end() {
    skipBlanks();
    if (pos_ != text_.size()) fail("unexpected text after the value");
  }

private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("'" + std::string(text_) + "' is no value of the variable: " + what + " at column " +
                                std::to_string(pos_ + 1));
  }

  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  bool take(char c) {
    skipBlanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c) {
    if (!take(c)) fail(std::string("expected '") + c + "'");
  }

  // An elementary value runs to the next ',', ')' or ']' outside quotes.
  std::string_view token() {
    const std::size_t start = pos_;
    char quote = 0;
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (quote != 0) {
        if (c == '$' && pos_ + 1 < text_.size())
          ++pos_;
        else if (c == quote)
          quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == ',' || c == ')' || c == ']') {
        break;
      }
    }
    std::string_view t = text_.substr(start, pos_ - start);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    if (t.empty()) fail("expected a value");
    return t;
  }

  void elementary(ValueLayout const& layout) {
    const std::size_t start = pos_;
    std::string_view t = token();
    if (layout.offset < base_ || layout.offset - base_ > size_ || layout.size > size_ - (layout.offset - base_))
      fail("the variable's layout does not fit its size");
    unsigned char* at = value_ + (layout.offset - base_);
    if (layout.dataType == kEnum && !layout.enumerators.empty() && layout.size <= 8) {
      std::string_view name = t;
      if (const auto hash = name.find('#'); hash != std::string_view::npos) name.remove_prefix(hash + 1);
      for (const auto& [enumerator, v] : layout.enumerators)
        if (sameName(enumerator, name)) {
          storeSigned(at, layout.size, v);
          return;
        }
    }
    try {
      ValueText::parse(layout.dataType, t, at, layout.size);
    } catch (const std::invalid_argument& e) {
      pos_ = start;
      fail(e.what());
    }
  }

  void array(ValueLayout const& layout) {
    expect('[');
    std::size_t next = 0;
    if (take(']')) return;
    do {
      skipBlanks();
      std::size_t count = 1;
      const std::size_t start = pos_;
      std::size_t digitsEnd = pos_;
      while (digitsEnd < text_.size() && text_[digitsEnd] >= '0' && text_[digitsEnd] <= '9') ++digitsEnd;
      std::size_t open = digitsEnd;
      while (open < text_.size() && text_[open] == ' ') ++open;
      const bool repeated = digitsEnd > start && open < text_.size() && text_[open] == '(';
      if (repeated) {
        count = 0;
        for (std::size_t i = start; i < digitsEnd; ++i) {
          count = count * 10 + static_cast<std::size_t>(text_[i] - '0');
          if (count > layout.members.size()) break;
        }
        pos_ = open + 1;
      }
      if (count == 0 || next + count > layout.members.size()) fail("more elements than the array's " + std::to_string(layout.members.size()));
      const std::size_t elementStart = pos_;
      for (std::size_t i = 0; i < count; ++i) {
        pos_ = elementStart;
        value(layout.members[next++]);
      }
      if (repeated) expect(')');
    } while (take(','));
    expect(']');
  }

  void structure(ValueLayout const& layout) {
    expect('(');
    std::vector<bool> seen(layout.members.size(), false);
    if (take(')')) return;
    do {
      skipBlanks();
      const std::size_t start = pos_;
      while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
      const std::string_view name = text_.substr(start, pos_ - start);
      if (name.empty()) fail("expected a member name");
      std::size_t member = 0;
      while (member < layout.members.size() && !sameName(layout.members[member].name, name)) ++member;
      if (member == layout.members.size()) {
        pos_ = start;
        fail("no member '" + std::string(name) + "'");
      }
      if (seen[member]) {
        pos_ = start;
        fail("member '" + std::string(name) + "' given twice");
      }
      seen[member] = true;
      skipBlanks();
      if (text_.substr(pos_, 2) != ":=") fail("expected ':='");
      pos_ += 2;
      value(layout.members[member]);
    } while (take(','));
    expect(')');
  }

  std::string_view text_;
  unsigned char* value_;
  std::size_t base_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string ValueLiteral::format(ValueLayout const& layout, unsigned char const* bytes) {
  return formatNode(layout, bytes, layout.offset, layout.size);
}

void ValueLiteral::parse(ValueLayout const& layout, std::string_view text, unsigned char* value) {
  std::vector<unsigned char> copy(value, value + layout.size);
  Reader reader(text, copy.data(), layout.offset, layout.size);
  reader.value(layout);
  reader.end();
  std::memcpy(value, copy.data(), copy.size());
}

ValueLayout ValueLiteral::layoutOf(Symbol const& symbol) {
  ValueLayout layout;
  layout.name = symbol.name();
  layout.dataType = symbol.dataType();
  layout.offset = symbol.offset();
  layout.size = symbol.size();
  for (Symbol const* child = symbol.first(); child != nullptr; child = child->next())
    layout.members.push_back(layoutOf(*child));
  return layout;
}

}  // namespace kivo::vm
