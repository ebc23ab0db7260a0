#pragma once

namespace kivo::stc {
class Diagnostics;
class Model;
}  // namespace kivo::stc

namespace kivo::stc::sema {

/// Resolves every name of the parsed `model`, types every expression,
/// evaluates constants and initial values, and reports what is wrong.
void check(Model& model, Diagnostics& diagnostics);

}  // namespace kivo::stc::sema
