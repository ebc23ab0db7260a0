#pragma once

#include <zun/core/Object.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zun::core {

/// Codes of a signal's value data type.
enum DataTypeCode : unsigned {
  kBool = 1,
  kDouble = 2,
  kFloat = 3,
  kInt8 = 4,
  kUInt8 = 5,
  kInt16 = 6,
  kUInt16 = 7,
  kInt32 = 8,
  kUInt32 = 9,
  kInt64 = 10,
  kUInt64 = 11,
};

/// A host signal: an id, a name, a value data type, a sample rate and the
/// physical range that an integer raw value spans. Values are little-endian
/// raw bytes of valueSize() bytes. The host sets the descriptive fields
/// before onInitInstance; afterwards they are read-only and safe to read
/// from any thread.
class ZUN_CORE_API Signal : public Object {
public:
  explicit Signal(unsigned id) : id_(id) {}
  ~Signal() override;

  /// The host adds no children to a signal; the default refuses them.
  virtual bool addObject(Object* child);
  virtual void onInitInstance();
  virtual void onExitInstance();
  /// "BOOL", "DOUBLE", ... or "UNKNOWN".
  virtual std::string valueDataTypeAsString() const;

  unsigned signalID() const { return id_; }
  const std::string& name() const { return name_; }
  /// Bytes of one value (0 for an unknown type code).
  std::size_t valueSize() const { return valueSizeOf(dataType_); }
  unsigned valueDataType() const { return dataType_; }
  double physMin() const { return physMin_; }
  double physMax() const { return physMax_; }
  double sampleRate() const { return sampleRate_; }

  /// The physical value of raw bytes: BOOL gives 0 or 1, FLOAT and DOUBLE
  /// their value, an integer type spreads its whole raw range linearly over
  /// [physMin, physMax] (the raw number itself when min equals max).
  double scaleValue(const void* raw) const;
  /// The inverse of scaleValue, rounded to the nearest raw value and
  /// saturated to the type's range; writes valueSize() bytes.
  void unscaleValue(double physical, void* raw) const;

  /// Host only, before onInitInstance.
  void setName(std::string name) { name_ = std::move(name); }
  void setValueDataType(unsigned code) { dataType_ = code; }
  void setSampleRate(double rate) { sampleRate_ = rate; }
  void setPhysicalRange(double min, double max) {
    physMin_ = min;
    physMax_ = max;
  }

  static std::size_t valueSizeOf(unsigned code);
  /// The code of a type name ("INT16"), or 0.
  static unsigned dataTypeFromString(const std::string& name);

private:
  unsigned id_;
  std::string name_;
  unsigned dataType_ = kDouble;
  double sampleRate_ = 1.0;
  double physMin_ = 0.0;
  double physMax_ = 0.0;
};

}  // namespace zun::core
