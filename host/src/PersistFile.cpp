#include <kivo/host/PersistFile.h>

#include "TypeKeyword.h"

#include <kivo/vm/Parameter.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <Pt/System/Mutex.h>

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::host {

namespace {

constexpr std::array<unsigned char, 8> kMagic{'K', 'I', 'V', 'O', 'R', 'T', 'N', 0};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kSlotAlign = 4096;
constexpr std::size_t kCrcField = 44;
constexpr std::uint32_t kPersistBase = 3221225470u;  // linear address of byte 0 of the persistent memory
constexpr int kMaxTypeDepth = 32;

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

std::uint32_t crc32c(const unsigned char* data, std::size_t size) {
  std::uint32_t state = 0xFFFFFFFFu;
  while (size > 0) {  // the library takes an int length
    const auto chunk = std::min<std::size_t>(size, 1u << 30);
    state = crc32_iscsi(const_cast<unsigned char*>(data), static_cast<int>(chunk), state);
    data += chunk;
    size -= chunk;
  }
  return ~state;
}

void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t get32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// ---- the retained layout ----------------------------------------------------

/// The declaration a UDT names, or null.
const vm::Parameter* resolve(const vm::Unit& unit, const vm::Parameter& decl) {
  const auto it = unit.types().find(decl.typeName);
  return it == unit.types().end() ? nullptr : it->second;
}

/// What a variable of the declaration holds, written out so that two
/// declarations whose bytes mean the same have the same text.
std::string signature(const vm::Unit& unit, const vm::Parameter& decl, int depth) {
  if (depth > kMaxTypeDepth) return "...";
  std::string text;
  switch (decl.type) {
    case vm::DataType::ARRAY: {
      text = "ARRAY[";
      for (std::size_t i = 0; i < decl.dimensions.size(); ++i)
        text += (i ? "," : "") + std::to_string(decl.dimensions[i].first) + ".." +
                std::to_string(decl.dimensions[i].second);
      text += "] OF ";
      text += decl.members.empty() ? "?" : signature(unit, *decl.members.front(), depth + 1);
      break;
    }
    case vm::DataType::STRUCT:
      text = "STRUCT(";
      for (std::size_t i = 0; i < decl.members.size(); ++i)
        text += (i ? "," : "") + decl.members[i]->name + "@" + std::to_string(decl.members[i]->offset) + ":" +
                signature(unit, *decl.members[i], depth + 1);
      text += ")";
      break;
    case vm::DataType::UDT:
      if (const auto* type = resolve(unit, decl)) return signature(unit, *type, depth + 1);
      text = "UDT " + decl.typeName;
      break;
    case vm::DataType::FB:
      text = "FB " + decl.typeName;
      break;
    case vm::DataType::ENUM:
      text = "ENUM(";
      for (std::size_t i = 0; i < decl.enumerators.size(); ++i) text += (i ? "," : "") + decl.enumerators[i];
      text += ")";
      break;
    default:
      if (const char* name = typeKeyword(decl.type))
        text = name;
      else
        text = "TYPE" + std::to_string(static_cast<std::uint32_t>(decl.type));
  }
  return text + ":" + std::to_string(decl.size);
}

void flatten(const vm::Unit& unit, const std::string& path, const vm::Parameter& decl, std::uint64_t offset,
             int depth, std::vector<RetainedVariable>& out) {
  if (depth > kMaxTypeDepth) return;
  if (decl.type == vm::DataType::STRUCT) {
    for (const auto* member : decl.members)
      flatten(unit, path + "." + member->name, *member, offset + member->offset, depth + 1, out);
    return;
  }
  if (decl.type == vm::DataType::UDT) {
    const auto* type = resolve(unit, decl);
    if (type != nullptr && (type->type == vm::DataType::STRUCT || type->type == vm::DataType::UDT)) {
      flatten(unit, path, *type, offset + type->offset, depth + 1, out);
      return;
    }
  }
  if (offset + decl.size > unit.globalMemPersist().size()) return;
  out.push_back({path, signature(unit, decl, depth), static_cast<std::uint32_t>(offset), decl.size});
}

std::vector<unsigned char> encodeLayout(const std::vector<RetainedVariable>& layout) {
  std::vector<unsigned char> bytes(4);
  put32(bytes.data(), static_cast<std::uint32_t>(layout.size()));
  const auto add32 = [&bytes](std::uint32_t v) {
    bytes.resize(bytes.size() + 4);
    put32(bytes.data() + bytes.size() - 4, v);
  };
  const auto addText = [&](const std::string& text) {
    add32(static_cast<std::uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
  };
  for (const auto& v : layout) {
    add32(v.offset);
    add32(v.size);
    addText(v.path);
    addText(v.type);
  }
  return bytes;
}

/// The layout of a slot, or nothing when it is malformed or names bytes
/// outside the slot's data.
std::optional<std::vector<RetainedVariable>> decodeLayout(const unsigned char* p, std::size_t size,
                                                          std::size_t dataSize) {
  std::size_t at = 0;
  const auto take32 = [&](std::uint32_t& v) {
    if (size - at < 4) return false;
    v = get32(p + at);
    at += 4;
    return true;
  };
  const auto takeText = [&](std::string& text) {
    std::uint32_t n = 0;
    if (!take32(n) || size - at < n) return false;
    text.assign(reinterpret_cast<const char*>(p + at), n);
    at += n;
    return true;
  };
  std::uint32_t count = 0;
  if (!take32(count) || count > (size - at) / 16) return std::nullopt;
  std::vector<RetainedVariable> layout(count);
  for (auto& v : layout)
    if (!take32(v.offset) || !take32(v.size) || !takeText(v.path) || !takeText(v.type) ||
        std::uint64_t{v.offset} + v.size > dataSize)
      return std::nullopt;
  if (at != size) return std::nullopt;
  return layout;
}

std::uint64_t fnv1a(std::uint64_t hash, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 0x100000001b3ull;
  return hash;
}

// ---- reading ----------------------------------------------------------------

struct Slot {
  std::uint64_t sequence = 0;
  std::uint64_t fingerprint = 0;
  std::vector<RetainedVariable> layout;
  const unsigned char* data = nullptr;
  std::size_t dataSize = 0;
};

/// The slot at bytes[0, size), or why it cannot be used.
std::optional<Slot> parseSlot(const unsigned char* p, std::size_t size, std::string& why) {
  if (size < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), p)) {
    why = "empty or overwritten";
    return std::nullopt;
  }
  if (get32(p + 8) != kFormatVersion) {
    why = "format version " + std::to_string(get32(p + 8)) + " unknown";
    return std::nullopt;
  }
  const std::uint64_t layoutSize = get32(p + 36), dataSize = get32(p + 40);
  if (get32(p + 12) != kHeaderSize || get32(p + 32) != size || kHeaderSize + layoutSize + dataSize > size) {
    why = "header inconsistent";
    return std::nullopt;
  }
  std::array<unsigned char, kHeaderSize> header;
  std::copy(p, p + kHeaderSize, header.begin());
  put32(header.data() + kCrcField, 0);
  std::uint32_t state = crc32_iscsi(header.data(), static_cast<int>(kHeaderSize), 0xFFFFFFFFu);
  state = crc32_iscsi(const_cast<unsigned char*>(p + kHeaderSize), static_cast<int>(layoutSize + dataSize), state);
  if (~state != get32(p + kCrcField)) {
    why = "checksum mismatch";
    return std::nullopt;
  }
  auto layout = decodeLayout(p + kHeaderSize, layoutSize, dataSize);
  if (!layout) {
    why = "layout malformed";
    return std::nullopt;
  }
  return Slot{get64(p + 16), get64(p + 24), std::move(*layout), p + kHeaderSize + layoutSize, dataSize};
}

/// The whole file; nothing when it does not exist.
std::optional<std::vector<unsigned char>> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open persistent globals", path, errno);
  }
  std::vector<unsigned char> bytes;
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = EINVAL;
  } else {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    unsigned char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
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
  return bytes;
}

bool isSlotted(const std::vector<unsigned char>& bytes) {
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

struct Choice {
  std::optional<Slot> slot;
  int index = 0;
  std::string why;  // with no slot: why neither could be used
};

Choice newestSlot(const std::vector<unsigned char>& bytes) {
  Choice choice;
  if (bytes.size() % 2 != 0 || bytes.size() < 2 * kHeaderSize) {
    choice.why = "its size " + std::to_string(bytes.size()) + " is not that of two slots";
    return choice;
  }
  const std::size_t half = bytes.size() / 2;
  std::string why[2];
  for (int i = 0; i < 2; ++i) {
    auto slot = parseSlot(bytes.data() + i * half, half, why[i]);
    if (slot && (!choice.slot || slot->sequence > choice.slot->sequence)) {
      choice.slot = std::move(slot);
      choice.index = i;
    }
  }
  if (!choice.slot) choice.why = "slot 0: " + why[0] + "; slot 1: " + why[1];
  return choice;
}

// ---- writing ----------------------------------------------------------------

/// What a temporary file beside the persist file is named: the file's own
/// name, this, and six characters that make it unique.
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempUnique = 6;

/// Closes the descriptor and removes the temporary file unless released.
/// The descriptor is closed on exec, so that a process started meanwhile
/// holds no file that is about to be renamed or removed.
class TempFile {
public:
  explicit TempFile(std::string pattern) : path_(std::move(pattern)) { fd_ = ::mkostemp(path_.data(), O_CLOEXEC); }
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

/// Closes a descriptor on every path.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

private:
  int fd_;
};

void writeAt(int fd, const unsigned char* p, std::size_t size, off_t offset, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
}

void syncDirectoryOf(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace

std::vector<RetainedVariable> retainedLayout(const vm::Unit& unit) {
  std::vector<RetainedVariable> layout;
  for (const auto& [name, decl] : unit.global())
    if (decl != nullptr && decl->access == vm::Access::GlobalPersistent)
      flatten(unit, "." + name, *decl, static_cast<std::uint32_t>(decl->offset - kPersistBase), 0, layout);
  return layout;
}

PersistFile::PersistFile(vm::Unit& unit, std::string path)
    : unit_(unit), path_(std::move(path)), layout_(retainedLayout(unit)) {
  const auto layoutBytes = encodeLayout(layout_);
  const std::size_t dataSize = unit_.globalMemPersist().size();
  unsigned char size[4];
  put32(size, static_cast<std::uint32_t>(dataSize));
  fingerprint_ = fnv1a(fnv1a(0xcbf29ce484222325ull, size, 4), layoutBytes.data(), layoutBytes.size());
  dataOffset_ = kHeaderSize + layoutBytes.size();
  if (dataOffset_ + dataSize > UINT32_MAX - kSlotAlign)
    throw std::runtime_error("persistent globals of " + std::to_string(dataSize) + " bytes are too large to keep");
  slotSize_ = (dataOffset_ + dataSize + kSlotAlign - 1) / kSlotAlign * kSlotAlign;
  slot_.assign(dataOffset_ + dataSize, 0);
  std::copy(kMagic.begin(), kMagic.end(), slot_.begin());
  put32(&slot_[8], kFormatVersion);
  put32(&slot_[12], kHeaderSize);
  put64(&slot_[24], fingerprint_);
  put32(&slot_[32], static_cast<std::uint32_t>(slotSize_));
  put32(&slot_[36], static_cast<std::uint32_t>(layoutBytes.size()));
  put32(&slot_[40], static_cast<std::uint32_t>(dataSize));
  std::copy(layoutBytes.begin(), layoutBytes.end(), slot_.begin() + kHeaderSize);
}

PersistFile::~PersistFile() = default;

std::vector<std::string> PersistFile::removeTemporaries() {
  std::vector<std::string> removed;
  const std::filesystem::path file(path_);
  auto dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = file.filename().string() + std::string(kTempMark);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kTempUnique || !name.starts_with(prefix)) continue;
    // Only what mkostemp makes: letters and digits.
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; }))
      continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path().string());
  }
  return removed;
}

bool PersistFile::restore(std::ostream& warn) {
  for (const auto& stale : removeTemporaries())
    warn << "warning: removed " << stale << ", left by a save that was cut short" << std::endl;
  const auto bytes = readFile(path_);
  auto& memory = unit_.globalMemPersist();
  if (!bytes) {
    state_ = FileState::Replace;
    return false;
  }
  state_ = FileState::Replace;
  if (!isSlotted(*bytes)) {
    if (bytes->size() != memory.size())
      warn << "warning: " << path_ << " holds " << bytes->size() << " bytes, the application's persistent globals "
           << memory.size() << "; restored by position" << std::endl;
    std::istringstream stream(std::string(bytes->begin(), bytes->end()));
    Pt::System::MutexLock lock(unit_.globalMutex());
    vm::VirtualMachine::loadGlobalPersist(unit_, stream);
    return true;
  }
  const auto choice = newestSlot(*bytes);
  if (!choice.slot)
    throw std::runtime_error("persistent globals " + path_ + " holds no intact snapshot (" + choice.why + ")");
  const Slot& slot = *choice.slot;
  sequence_ = slot.sequence;
  if (bytes->size() == 2 * slotSize_) {
    state_ = FileState::InPlace;
    newestSlot_ = choice.index;
  }

  if (slot.fingerprint == fingerprint_ && slot.dataSize == memory.size() && slot.layout == layout_) {
    Pt::System::MutexLock lock(unit_.globalMutex());
    std::copy(slot.data, slot.data + slot.dataSize, memory.begin());
    return true;
  }
  if (slot.layout.empty() && layout_.empty()) {
    // Neither side names its variables: by position, as far as it goes.
    warn << "warning: " << path_ << " holds " << slot.dataSize << " bytes, the application's persistent globals "
         << memory.size() << "; restored by position" << std::endl;
    Pt::System::MutexLock lock(unit_.globalMutex());
    std::copy(slot.data, slot.data + std::min(slot.dataSize, memory.size()), memory.begin());
    return true;
  }

  // By path and type: what is kept is copied to where it lies now.
  std::map<std::string_view, const RetainedVariable*> saved;
  for (const auto& v : slot.layout) saved.emplace(v.path, &v);
  struct Move {
    std::uint32_t from, to, size;
  };
  std::vector<Move> moves;
  std::vector<std::string> lines;
  std::size_t fresh = 0, retyped = 0, dropped = 0;
  for (const auto& v : layout_) {
    const auto it = saved.find(v.path);
    if (it == saved.end()) {
      ++fresh;
      continue;
    }
    const RetainedVariable& old = *it->second;
    if (old.type == v.type && old.size == v.size) {
      moves.push_back({old.offset, v.offset, v.size});
    } else {
      ++retyped;
      lines.push_back("retained variable " + v.path + " changed its type from " + old.type + " to " + v.type +
                      "; it starts from its initial value");
    }
    saved.erase(it);
  }
  for (const auto& v : slot.layout) {
    const auto it = saved.find(v.path);
    if (it == saved.end() || it->second != &v) continue;
    ++dropped;
    lines.push_back("retained variable " + v.path + " (" + v.type + ") is no longer declared; its value is dropped");
  }
  warn << "warning: " << path_ << " was saved by another layout of the retained variables; restored by name: "
       << moves.size() << " kept, " << fresh << " new, " << retyped << " retyped, " << dropped << " dropped"
       << std::endl;
  for (const auto& line : lines) warn << "warning: " << path_ << ": " << line << std::endl;
  Pt::System::MutexLock lock(unit_.globalMutex());
  for (const auto& m : moves) std::copy(slot.data + m.from, slot.data + m.from + m.size, memory.begin() + m.to);
  return true;
}

void PersistFile::capture() noexcept {
  const auto& memory = unit_.globalMemPersist();
  Pt::System::MutexLock lock(unit_.globalMutex());
  // The memory keeps the size it had when the file was opened; this only
  // keeps a misuse from writing past the snapshot.
  const std::size_t size = std::min(memory.size(), slot_.size() - dataOffset_);
  if (size != 0) std::memcpy(slot_.data() + dataOffset_, memory.data(), size);
}

void PersistFile::sealSlot(std::uint64_t sequence) {
  put64(&slot_[16], sequence);
  put32(&slot_[kCrcField], 0);
  put32(&slot_[kCrcField], crc32c(slot_.data(), slot_.size()));
}

void PersistFile::inspect() {
  state_ = FileState::Replace;
  std::optional<std::vector<unsigned char>> bytes;
  try {
    bytes = readFile(path_);
  } catch (const std::runtime_error&) {
    return;  // replaced as a whole, which reports what is wrong
  }
  if (!bytes || !isSlotted(*bytes)) return;
  const auto choice = newestSlot(*bytes);
  if (!choice.slot) return;
  sequence_ = std::max(sequence_, choice.slot->sequence);
  if (bytes->size() == 2 * slotSize_) {
    state_ = FileState::InPlace;
    newestSlot_ = choice.index;
  }
}

bool PersistFile::writeInPlace() {
  Descriptor fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    fail("cannot open persistent globals", path_, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail("cannot open persistent globals", path_, errno);
  // Someone else replaced the file: start a new one.
  if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) != 2 * slotSize_) return false;
  const int target = 1 - newestSlot_;
  writeAt(fd.get(), slot_.data(), slot_.size(), static_cast<off_t>(target * slotSize_), path_);
  if (::fdatasync(fd.get()) != 0) fail("cannot flush", path_, errno);
  if (fd.close() != 0) fail("cannot close", path_, errno);
  newestSlot_ = target;
  return true;
}

void PersistFile::replaceFile() {
  TempFile temp(path_ + std::string(kTempMark) + std::string(kTempUnique, 'X'));
  if (temp.fd() < 0) fail("cannot create a file beside", path_, errno);
  // A file that is replaced keeps its permissions.
  struct stat old {};
  if (::stat(path_.c_str(), &old) == 0) ::fchmod(temp.fd(), old.st_mode & 07777);
  // Slot 1 stays zero, an empty slot, until the next save writes it.
  if (::ftruncate(temp.fd(), static_cast<off_t>(2 * slotSize_)) != 0) fail("cannot write", temp.path(), errno);
  writeAt(temp.fd(), slot_.data(), slot_.size(), 0, temp.path());
  if (::fsync(temp.fd()) != 0) fail("cannot flush", temp.path(), errno);
  if (temp.close() != 0) fail("cannot close", temp.path(), errno);
  if (::rename(temp.path().c_str(), path_.c_str()) != 0) fail("cannot replace", path_, errno);
  temp.keep();
  // Make the rename itself durable.
  syncDirectoryOf(path_);
  state_ = FileState::InPlace;
  newestSlot_ = 0;
}

void PersistFile::write() {
  if (state_ == FileState::Unknown) inspect();
  sealSlot(sequence_ + 1);
  if (state_ != FileState::InPlace || !writeInPlace()) replaceFile();
  ++sequence_;
}

void PersistFile::save() {
  capture();
  write();
}

bool restorePersistentFile(vm::Unit& unit, const std::string& path, std::ostream& warn) {
  return PersistFile(unit, path).restore(warn);
}

void checkPersistentFileWritable(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) fail("cannot keep persistent globals in", dir.string(), errno);
  if (!S_ISDIR(info.st_mode)) fail("cannot keep persistent globals in", dir.string(), ENOTDIR);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) fail("cannot keep persistent globals in", dir.string(), errno);
}

void savePersistentFile(vm::Unit& unit, const std::string& path) { PersistFile(unit, path).save(); }

}  // namespace kivo::host
