#include <Pt/System/Path.h>

namespace Pt::System {

Path& Path::append(const Path& component) {
  if (component.path_.empty()) return *this;
  if (path_.empty()) {
    path_ = component.path_;
    return *this;
  }
  const bool endsWithSep = path_.back() == U'/';
  const bool startsWithSep = component.path_.front() == U'/';
  if (endsWithSep && startsWithSep)
    path_.append(component.path_, 1);
  else {
    if (!endsWithSep && !startsWithSep) path_.push_back(U'/');
    path_ += component.path_;
  }
  return *this;
}

Path Path::dirName() const {
  String p = path_;
  while (p.size() > 1 && p.back() == U'/') p.pop_back();  // "a/b/" names "a/b"
  const auto sep = p.rfind(U'/');
  if (sep == String::npos) return Path(String(U"."));
  if (sep == 0) return Path(String(U"/"));
  return Path(p.substr(0, sep));
}

Path Path::baseName() const {
  String p = path_;
  while (p.size() > 1 && p.back() == U'/') p.pop_back();
  const auto sep = p.rfind(U'/');
  return sep == String::npos ? Path(p) : Path(p.substr(sep + 1));
}

}  // namespace Pt::System
