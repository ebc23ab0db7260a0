#pragma once

#include <zun/core/ReadWriteProperty.h>
#include <zun/core/Signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zun::kivo {

/// A host signal fed from a PLC variable by the input station: the
/// "variable" property names it; the station resolves it at initialisation
/// and keeps its latest raw bytes in the value buffer (guarded by the
/// station's mutex).
class KivoSignal : public zun::core::Signal {
public:
  explicit KivoSignal(unsigned id) : zun::core::Signal(id) {
    addProperty(std::make_unique<zun::core::ReadWriteProperty<KivoSignal, std::string>>(
        "variable", this, &KivoSignal::variable, &KivoSignal::setVariable));
  }
  ~KivoSignal() override;

  std::string variable() const { return variable_; }
  void setVariable(const std::string& path) { variable_ = path; }

  std::uint32_t memorySection() const { return memorySection_; }
  std::uint32_t offset() const { return offset_; }
  std::vector<unsigned char>& value() { return value_; }

  /// Remembers where the variable lies and sizes the value buffer to the
  /// host value, zero-filled.
  void resolve(std::uint32_t section, std::uint32_t offset) {
    memorySection_ = section;
    offset_ = offset;
    value_.assign(valueSize(), 0);
  }

private:
  std::string variable_;
  std::uint32_t memorySection_ = 0;
  std::uint32_t offset_ = 0;
  std::vector<unsigned char> value_;
};

}  // namespace zun::kivo
