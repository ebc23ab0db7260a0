#pragma once

#include <zun/core/Host.h>
#include <zun/core/Message.h>
#include <zun/core/ObjectFactory.h>
#include <zun/core/ProcessStation.h>
#include <zun/core/Signal.h>
#include <zun/core/SynchSourcePS.h>

#include <Pt/System/Library.h>
#include <Pt/System/Mutex.h>
#include <Pt/ThreadSafety.h>

#include "StationHost.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zun::core {

class GeneratorPS;

/// One source of a producing station's output port, with the block the
/// host fills for it and the consumer ports it feeds.
struct SourceRuntime {
  struct Consumer {
    ProcessStation* station;
    Port* port;
    unsigned sourceIndex;  // in that port
  };
  unsigned portIndex = 0;
  unsigned sourceIndex = 0;
  std::vector<Signal*> signals;
  std::vector<std::size_t> offsets;
  std::size_t sampleSize = 0;
  double rate = 1.0;
  std::uint64_t samplesDone = 0;
  std::vector<unsigned char> block;
  std::vector<Consumer> consumers;
  bool record = false;
};

struct StationEntry {
  ProcessStation* station = nullptr;  // owned through HostImpl::objects_
  std::vector<Signal*> outputs;       // in creation order
  std::vector<unsigned> inputs;       // signal ids for input port 0
  bool fromPlugin = true;
  bool initialized = false;
  bool started = false;
  std::vector<std::unique_ptr<SourceRuntime>> sources;
};

class HostImpl final : public StationHost {
public:
  HostImpl();
  ~HostImpl();

  std::string replaceProperties(const std::string& text) const override;
  bool post(const Message& message) override;
  void runSourceEvent(SynchSourcePS& station) override;

  void loadPlugin(const std::string& path);
  ProcessStation& addStation(const std::string& classId, const std::string& name);
  Signal& addSignal(const std::string& classId, ProcessStation& station, unsigned id, const SignalSettings& settings);
  Signal& addInputSignal(unsigned id, const SignalSettings& settings, Generator generator);
  void connect(ProcessStation& consumer, unsigned signalId);
  void initialize();
  void start();
  void runEvents(unsigned n);
  void stop();
  void deinitialize();
  void writeCsv(const std::string& directory) const;

  StationEntry* entryOf(const ProcessStation* station);
  StationEntry* entryNamed(const std::string& name);
  Signal* signal(unsigned id) const;
  std::vector<Signal*> outputSignals() const;
  const std::vector<double>& recorded(unsigned id) const;

  std::map<std::string, std::string> properties;
  double eventRate = 10.0;
  bool realTime = true;

  mutable Pt::System::Mutex messageMutex;
  std::vector<Message> messages KIVO_GUARDED_BY(messageMutex);
  std::function<void(const Message&)> messageHandler KIVO_GUARDED_BY(messageMutex);

private:
  Object* create(const std::string& stationClass, const std::string& signalClass, unsigned id);
  void registerSignal(Signal* signal, StationEntry& entry, const SignalSettings& settings);
  void layOutOutputs(StationEntry& entry);
  void layOutInputs(StationEntry& entry);
  std::vector<StationEntry*> eventOrder();
  template <class F>
  void call(StationEntry& entry, const char* what, F&& f);

  // Destroyed in reverse: objects before the libraries their code lives in.
  std::vector<std::unique_ptr<Pt::System::Library>> libraries_;
  std::vector<ObjectFactory*> factories_;
  std::vector<std::unique_ptr<Object>> objects_;
  std::vector<std::unique_ptr<StationEntry>> stations_;
  std::map<unsigned, Signal*> signals_;
  std::map<unsigned, std::vector<double>> recorded_;
  GeneratorPS* generator_ = nullptr;
  enum class Phase { configuring, initialized, started, stopped, deinitialized } phase_ = Phase::configuring;
  std::uint64_t events_ = 0;
  std::chrono::steady_clock::time_point startTime_;
};

}  // namespace zun::core
