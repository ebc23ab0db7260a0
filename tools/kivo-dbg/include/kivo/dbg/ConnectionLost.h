#pragma once

#include <stdexcept>

namespace kivo::dbg {

/// The connection failed, ended or stopped answering; the session cannot go on.
class ConnectionLost : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace kivo::dbg
