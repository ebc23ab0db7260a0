#include <kivo/vm/VariablePath.h>

#include "symbols/PathSplitter.h"

namespace kivo::vm {

namespace {

struct Collect {
  std::vector<std::string>& out;
  void operator()(std::string_view body, bool arrayLevel) const {
    if (!arrayLevel) {
      out.emplace_back(body);
      return;
    }
    std::string& item = out.emplace_back();
    item.reserve(body.size() + 2);
    item += '[';
    item += body;
    item += ']';
  }
};

}  // namespace

std::vector<std::string> VariablePath::parsePath(const std::string& path) {
  std::vector<std::string> out;
  path::splitPath(path, Collect{out});
  return out;
}

std::vector<std::string> VariablePath::parseArrayPath(const std::string& part) {
  std::vector<std::string> out;
  path::splitArrayPath(part, Collect{out});
  return out;
}

std::vector<std::string> VariablePath::parseArrayItem(const std::string& indexList) {
  std::vector<std::string> out;
  path::splitArrayItem(indexList, Collect{out});
  return out;
}

}  // namespace kivo::vm
