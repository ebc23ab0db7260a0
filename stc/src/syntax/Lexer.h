#pragma once

#include "syntax/Token.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace kivo::stc {
class Diagnostics;
}

namespace kivo::stc::syntax {

/// Splits one file into tokens, skipping blanks, comments and pragmas. Each
/// lexical mistake is reported once; the token it leaves is Tok::Error (or a
/// literal holding a default value), so the parser does not report it again.
/// The list always ends with Tok::End.
std::vector<Token> tokenize(std::string_view text, std::uint32_t file, Diagnostics& diagnostics);

}  // namespace kivo::stc::syntax
