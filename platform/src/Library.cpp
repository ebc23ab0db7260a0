#include <Pt/System/Library.h>

#include <dlfcn.h>
#include <utility>

namespace Pt::System {

OpenLibraryFailed::~OpenLibraryFailed() = default;

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Library::~Library() { close(); }

void Library::open(const Path& path) {
  close();
  const std::string file = path.narrow();
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw OpenLibraryFailed(why ? why : ("cannot open library " + file));
  }
  handle_ = handle;
  path_ = path;
}

void Library::close() {
  if (handle_) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

void* Library::resolve(const char* symbol) const {
  if (!handle_ || !symbol) return nullptr;
  return dlsym(handle_, symbol);
}

}  // namespace Pt::System
