// A plug-in for the host runtime's tests. Every station call is reported as
// a message "<station> <call>", so tests can check the order of calls.
#include <zun/core/FiFoSynchSourcePS.h>
#include <zun/core/Message.h>
#include <zun/core/ObjectFactory.h>
#include <zun/core/ReadWriteProperty.h>
#include <zun/core/Signal.h>

#include <Pt/System/Clock.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace zun::core;

template <class Base>
class Reporting : public Base {
public:
  Reporting() {
    this->addProperty(std::make_unique<ReadWriteProperty<Reporting, std::string>>("label", this, &Reporting::label,
                                                                                  &Reporting::setLabel));
    this->addProperty(std::make_unique<ReadWriteProperty<Reporting, std::uint32_t>>("gain", this, &Reporting::gain,
                                                                                    &Reporting::setGain));
  }
  std::string label() const { return label_; }
  void setLabel(const std::string& v) { label_ = v; }
  std::uint32_t gain() const { return gain_; }
  void setGain(const std::uint32_t& v) { gain_ = v; }

  void report(const std::string& what) {
    this->sendMessage(Message(this->getName() + " " + what, 0, Message::kError, Pt::System::Clock::getLocalTime()));
  }

  void onInitInstance() override {
    Base::onInitInstance();
    report("onInitInstance");
  }
  void onInitialize() override {
    Base::onInitialize();
    std::string layout;
    for (const Port& port : this->inputPorts()) {
      for (std::size_t s = 0; s < port.sources().size(); ++s) {
        layout += " source" + std::to_string(s) + "=" + std::to_string(port.sourceDataSize(s)) + ":";
        for (std::size_t i = 0; i < port.sources()[s].size(); ++i) layout += std::to_string(port.signalOffsetInSource(s, i)) + ",";
      }
    }
    report("onInitialize label=" + this->replaceProperties(label_) + layout);
  }
  void onStart() override {
    Base::onStart();
    report("onStart");
  }
  void onStop() override {
    report("onStop");
    Base::onStop();
  }
  void onDeinitialize() override {
    report("onDeinitialize");
    Base::onDeinitialize();
  }
  void onExitInstance() override {
    report("onExitInstance");
    Base::onExitInstance();
  }

protected:
  std::string label_;
  std::uint32_t gain_ = 1;
};

// A source of a sample counter: every signal carries the index of its sample.
class Counter final : public Reporting<SynchSourcePS> {
public:
  void onSourceEvent(unsigned& count, unsigned, unsigned sourceIndex, unsigned portIndex,
                     unsigned char* data) override {
    const Port& port = outputPorts().at(portIndex);
    const std::size_t size = port.sourceDataSize(sourceIndex);
    for (unsigned k = 0; k < count; ++k) {
      for (std::size_t j = 0; j < port.sources()[sourceIndex].size(); ++j)
        port.sources()[sourceIndex][j]->unscaleValue(static_cast<double>(next_ * gain_),
                                                     data + k * size + port.signalOffsetInSource(sourceIndex, j));
      ++next_;
    }
  }

private:
  std::uint64_t next_ = 0;
};

// Queues gain times every input value to each of its output signals, in
// input port order, as a double.
class Echo final : public Reporting<FiFoSynchSourcePS> {
public:
  void onUpdateDataValue(unsigned count, unsigned sourceIndex, Port* port, const unsigned char* data) override {
    const std::size_t size = port->sourceDataSize(sourceIndex);
    for (unsigned k = 0; k < count; ++k)
      for (std::size_t i = 0; i < port->signals().size(); ++i) {
        if (port->sourceOfSignal(i) != sourceIndex) continue;
        const double x = port->signals()[i]->scaleValue(
            data + k * size + port->signalOffsetInSource(sourceIndex, port->signalIndexInSource(i)));
        for (Signal* out : outputPorts()[0].signals()) {
          unsigned char bytes[8];
          out->unscaleValue(x * gain_, bytes);
          putValue(out, 0, bytes);
        }
      }
  }
};

class Sink final : public Reporting<ProcessStation> {
public:
  unsigned psType() const override { return 2; }
  void onUpdateDataValue(unsigned count, unsigned sourceIndex, Port* port, const unsigned char*) override {
    report("update " + std::to_string(count) + " of source " + std::to_string(sourceIndex) + " size " +
           std::to_string(port->sourceDataSize(sourceIndex)));
  }
};

class TestSignal final : public Signal {
public:
  explicit TestSignal(unsigned id) : Signal(id) {}
};

class Factory final : public ObjectFactory {
public:
  Object* create(const Pt::String& station, const Pt::String& signal, unsigned id) override {
    if (station == U"Zu.Test.Counter") return new Counter;
    if (station == U"Zu.Test.Echo") return new Echo;
    if (station == U"Zu.Test.Sink") return new Sink;
    if (signal == U"Zu.Test.Sig") return new TestSignal(id);
    return nullptr;
  }
  std::string name() const override { return "zun-test"; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) zun::core::ObjectFactory* zunGetFactory() {
  static Factory factory;
  return &factory;
}
