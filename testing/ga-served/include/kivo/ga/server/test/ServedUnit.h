#pragma once

#include <kivo/ga/server/Device.h>
#include <kivo/imagegen/ImageWriter.h>
#include <kivo/imagegen/SampleUnit.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>
#include <kivo/vm/VirtualMachine.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::ga::server::test {

/// The sample unit "Plant" loaded as a host loads it, with unbound program
/// instances in the given order, served as a device whose start and stop
/// only flip a flag (or are refused).
class ServedUnit : public Device {
public:
  explicit ServedUnit(std::vector<std::string> programs = {"Main"})
      : image_(imagegen::writeImage(imagegen::sampleUnit())) {
    std::istringstream in(image_);
    unit_ = vm::VirtualMachine::load(in, programs, false, true);
    for (const std::string& name : programs) {
      vm::ProgramInfo* program = vm::VirtualMachine::loadProgram(*unit_, name, false);
      if (program == nullptr) throw std::runtime_error("no program " + name);
      programs_.push_back(program);
    }
  }
  ~ServedUnit() override {
    for (vm::ProgramInfo* program : programs_) vm::VirtualMachine::unloadProgram(program);
    vm::VirtualMachine::unload(unit_);
  }
  ServedUnit(const ServedUnit&) = delete;
  ServedUnit& operator=(const ServedUnit&) = delete;

  vm::Unit& unit() override { return *unit_; }
  std::span<const unsigned char> image() const override {
    return {reinterpret_cast<const unsigned char*>(image_.data()), image_.size()};
  }
  const std::vector<vm::ProgramInfo*>& programs() const override { return programs_; }
  bool start() override { return !refuse.load() && (running = true); }
  bool stop() override { return !refuse.load() && !(running = false); }
  bool isRunning() const override { return running.load(); }

  /// The bytes of a program's instance variable, by its plain name.
  unsigned char* bytesOf(std::size_t program, const std::string& name) {
    vm::ProgramInfo& p = *programs_.at(program);
    const auto& all = p.variables();
    for (std::uint32_t k = 0; k < all.size(); ++k) {
      const std::string& n = all[k]->name();
      if (n == name || n == p.name() + "." + name) return p.variableAddress(k);
    }
    throw std::runtime_error("no variable " + name);
  }

  std::atomic<bool> running{true};
  std::atomic<bool> refuse{false};

private:
  std::string image_;
  vm::Unit* unit_ = nullptr;
  std::vector<vm::ProgramInfo*> programs_;
};

}  // namespace kivo::ga::server::test
