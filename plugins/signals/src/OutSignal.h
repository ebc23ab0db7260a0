#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::ga::client {
class Symbol;
}

namespace zun::kivo {

/// One mapping of the output station: a host signal whose physical value is
/// converted into the representation of a PLC variable. The output station
/// guards the encoded value with its mutex.
class OutSignal {
public:
  OutSignal(std::string path, std::uint32_t signalId) : path_(std::move(path)), signalId_(signalId) {}
  virtual ~OutSignal();

  const std::string& path() const { return path_; }
  std::uint32_t signalId() const { return signalId_; }
  std::uint32_t memorySection() const { return memorySection_; }
  std::uint32_t offset() const { return offset_; }
  std::uint32_t dataType() const { return dataType_; }
  std::uint32_t size() const { return size_; }
  double scale() const { return scale_; }
  double bias() const { return bias_; }
  const std::vector<unsigned char>& encoded() const { return encoded_; }

  /// Takes where the variable of the path's symbol lies and its type, and
  /// spreads [physMin, physMax] over the type's raw range; encodes 0.0.
  void resolve(const ::kivo::ga::client::Symbol& symbol, double physMin, double physMax);
  /// The same, given where the variable lies and its type.
  void resolve(std::uint32_t section, std::uint32_t offset, std::uint32_t dataType, std::uint32_t size,
               double physMin, double physMax);

  /// Converts a physical value into the variable's bytes (little-endian).
  /// Integer types saturate at their range; types that are not BOOL,
  /// integers or reals leave the encoded value as it was. Allocates only
  /// when the encoded width changes.
  void encode(double value);

private:
  std::string path_;
  std::uint32_t signalId_;
  std::uint32_t memorySection_ = 0;
  std::uint32_t offset_ = 0;
  double scale_ = 1.0;
  double bias_ = 0.0;
  std::vector<unsigned char> encoded_;
  std::uint32_t dataType_ = 3;
  std::uint32_t size_ = 0;
};

}  // namespace zun::kivo
