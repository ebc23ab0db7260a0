#pragma once

#include <cstddef>
#include <iterator>

namespace Pt {

/// An input iterator over characters that counts how many its copies have
/// stepped over, into a counter the caller owns: handed to a parser that
/// reports events but no positions (nlohmann-json's SAX interface), the
/// count tells where the token just read ends. A plain value; one thread.
class CountingCursor {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingCursor(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingCursor& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingCursor operator++(int) {
    CountingCursor before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingCursor& other) const { return at_ == other.at_; }

private:
  const char* at_;
  std::size_t* taken_;
};

}  // namespace Pt
