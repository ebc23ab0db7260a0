#pragma once

#include <zun/core/Message.h>
#include <zun/core/ReadWriteProperty.h>

#include <Pt/System/Clock.h>

#include "Driver.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zun::kivo::ecs {

/// What both fieldbus stations have: the failed flag, the eight card
/// properties and the driver handle. Base is the host station class.
template <class Base>
class Station : public Base {
public:
  Station() {
    add<&Station::card_>("card");
    add<&Station::channel_>("channel");
    add<&Station::vendor_>("vendor");
    add<&Station::product_>("product");
    add<&Station::revision_>("revision");
    add<&Station::serial_>("serial");
    add<&Station::inSize_>("inSize");
    add<&Station::outSize_>("outSize");
  }

  template <std::uint32_t Station::*Field>
  std::uint32_t get() const {
    return this->*Field;
  }
  template <std::uint32_t Station::*Field>
  void set(const std::uint32_t& value) {
    this->*Field = value;
  }

protected:
  /// Opens the shared driver; on failure sets the failed flag and tells the host.
  bool openDriver() {
    if (driver_.open(card_, channel_, vendor_, product_, revision_, serial_, inSize_, outSize_)) return true;
    failed_ = true;
    this->sendMessage(zun::core::Message(this->getName() + ":Open driver CIFx" + std::to_string(card_) +
                                             " channel = " + std::to_string(channel_) + " failed!",
                                         0, 2, Pt::System::Clock::getLocalTime()));
    return false;
  }

  bool failed_ = false;
  std::uint32_t card_ = 0;
  std::uint32_t channel_ = 0;
  std::uint32_t vendor_ = 0;
  std::uint32_t product_ = 0;
  std::uint32_t revision_ = 0;
  std::uint32_t serial_ = 0;
  std::uint32_t inSize_ = 0;
  std::uint32_t outSize_ = 0;
  Driver driver_;

private:
  template <std::uint32_t Station::*Field>
  void add(const char* name) {
    this->addProperty(std::make_unique<zun::core::ReadWriteProperty<Station, std::uint32_t>>(
        name, this, &Station::get<Field>, &Station::set<Field>));
  }
};

}  // namespace zun::kivo::ecs
