#include <kivo/host/PersistFile.h>

#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <Pt/System/Mutex.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::host {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

/// Closes the descriptor and removes the temporary file unless released.
class TempFile {
public:
  explicit TempFile(std::string pattern) : path_(std::move(pattern)) {
    fd_ = ::mkstemp(path_.data());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }
  void keep() { kept_ = true; }

private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

void writeAll(int fd, const std::string& bytes, const std::string& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

bool restorePersistentFile(vm::Unit& unit, const std::string& path, std::ostream& warn) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    fail("cannot open persistent globals", path, errno);
  }
  std::string bytes;
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = EINVAL;
  } else {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        error = errno;
        break;
      }
    }
  }
  ::close(fd);
  if (error == EINVAL) throw std::runtime_error("persistent globals " + path + " is not a regular file");
  if (error != 0) fail("cannot read persistent globals", path, error);

  const auto size = unit.globalMemPersist().size();
  if (bytes.size() != size)
    warn << "warning: " << path << " holds " << bytes.size()
         << " bytes, the application's persistent globals " << size << "; restored by position" << std::endl;
  std::istringstream stream(bytes);
  Pt::System::MutexLock lock(unit.globalMutex());
  vm::VirtualMachine::loadGlobalPersist(unit, stream);
  return true;
}

void checkPersistentFileWritable(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) fail("cannot keep persistent globals in", dir.string(), errno);
  if (!S_ISDIR(info.st_mode)) fail("cannot keep persistent globals in", dir.string(), ENOTDIR);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) fail("cannot keep persistent globals in", dir.string(), errno);
}

void savePersistentFile(vm::Unit& unit, const std::string& path) {
  std::ostringstream snapshot;
  {
    Pt::System::MutexLock lock(unit.globalMutex());
    vm::VirtualMachine::saveGlobalPersist(unit, snapshot);
  }
  const std::string bytes = snapshot.str();

  TempFile temp(path + ".XXXXXX");
  if (temp.fd() < 0) fail("cannot create a file beside", path, errno);
  // A file that is replaced keeps its permissions.
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) ::fchmod(temp.fd(), old.st_mode & 07777);
  writeAll(temp.fd(), bytes, temp.path());
  if (::fsync(temp.fd()) != 0) fail("cannot flush", temp.path(), errno);
  if (temp.close() != 0) fail("cannot close", temp.path(), errno);
  if (::rename(temp.path().c_str(), path.c_str()) != 0) fail("cannot replace", path, errno);
  temp.keep();
  // Make the rename itself durable.
  auto dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace kivo::host
