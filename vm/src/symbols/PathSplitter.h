#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace kivo::vm::path {

/// Calls field(view) for each field of text ended by delim. A delimiter at
/// the very end gives no empty last field, and an empty text gives none.
template <class Field>
void forEachField(std::string_view text, char delim, Field&& field) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(delim, start);
    if (end == std::string_view::npos) {
      field(text.substr(start));
      return;
    }
    field(text.substr(start, end - start));
    start = end + 1;
  }
}

// The splitters below report each component as a piece of the input text:
// emit(body, false) for a name, emit(body, true) for an array level, whose
// text is "[" + body + "]" (body holds the first k indices of a subscript,
// contiguous in the input). Views let the symbol manager split a path
// without allocating; VariablePath builds strings from the same calls.

/// parseArrayItem of the text between one pair of brackets.
template <class Emit>
void splitArrayItem(std::string_view list, Emit&& emit) {
  forEachField(list, ',', [&](std::string_view item) {
    const auto end = static_cast<std::size_t>(item.data() - list.data()) + item.size();
    emit(list.substr(0, end), true);
  });
}

/// parseArrayPath of one dot-separated part.
template <class Emit>
void splitArrayPath(std::string_view part, Emit&& emit) {
  std::size_t fields = 0;
  std::string_view only;
  forEachField(part, '[', [&](std::string_view f) {
    if (++fields == 1) only = f;
  });
  if (fields == 0) return;
  if (fields == 1) {
    emit(only, false);
    return;
  }
  forEachField(part, '[', [&](std::string_view f) {
    if (f.find(']') == std::string_view::npos) {
      emit(f, false);
      return;
    }
    while (!f.empty() && f.back() == ']') f.remove_suffix(1);
    splitArrayItem(f, emit);
  });
}

inline constexpr const char* kParseError = "parse variable path error";

/// parsePath. Throws std::logic_error(kParseError) for a malformed program
/// path; a global path of dots only emits nothing.
template <class Emit>
void splitPath(std::string_view path, Emit&& emit) {
  if (!path.empty() && path.front() == '.') {
    std::size_t dots = 0;
    while (dots < path.size() && path[dots] == '.') ++dots;
    // The last leading dot becomes the root's single dot, so the root stays
    // one contiguous view of the input.
    const std::string_view rest = path.substr(dots);
    bool first = true;
    forEachField(rest, '.', [&](std::string_view f) {
      if (first) {
        first = false;
        splitArrayPath(std::string_view(f.data() - 1, f.size() + 1), emit);
      } else {
        splitArrayPath(f, emit);
      }
    });
    return;
  }

  std::size_t count = 0;
  std::string_view program;
  std::string_view variable;
  forEachField(path, '.', [&](std::string_view f) {
    ++count;
    if (count == 1) program = f;
    if (count == 2) variable = f;
  });
  if (count < 2 || program.empty() || variable.empty()) throw std::logic_error(kParseError);
  count = 0;
  forEachField(path, '.', [&](std::string_view f) {
    ++count;
    if (count == 1) return;
    if (count == 2) {
      splitArrayPath(std::string_view(program.data(), program.size() + 1 + f.size()), emit);
      return;
    }
    splitArrayPath(f, emit);
  });
}

}  // namespace kivo::vm::path
