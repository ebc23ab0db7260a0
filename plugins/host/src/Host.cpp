#include <zun/core/Host.h>

#include <zun/core/FiFoSynchSourcePS.h>

#include "HostImpl.h"

#include <Pt/String.h>
#include <Pt/System/Clock.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace zun::core {

/// The host's own source: produces the plain input signals from their
/// generators.
class GeneratorPS final : public SynchSourcePS {
public:
  void addGenerator(const Signal* signal, Generator generator) { generators_[signal] = std::move(generator); }

  void onSourceEvent(unsigned& count, unsigned, unsigned sourceIndex, unsigned portIndex,
                     unsigned char* data) override {
    const Port& port = outputPorts().at(portIndex);
    const std::vector<Signal*>& signals = port.sources().at(sourceIndex);
    const std::size_t size = port.sourceDataSize(sourceIndex);
    std::uint64_t& done = samplesDone_[sourceIndex];
    for (unsigned k = 0; k < count; ++k) {
      const std::uint64_t sample = done + k;
      for (std::size_t j = 0; j < signals.size(); ++j) {
        const Signal* signal = signals[j];
        const double time = static_cast<double>(sample) / signal->sampleRate();
        const double value = generators_.at(signal)(sample, time);
        signal->unscaleValue(value, data + k * size + port.signalOffsetInSource(sourceIndex, j));
      }
    }
    done += count;
  }

private:
  std::map<const Signal*, Generator> generators_;
  std::map<unsigned, std::uint64_t> samplesDone_;
};

namespace {

std::runtime_error configError(const std::string& what) { return std::runtime_error(what); }

void checkSettings(unsigned id, const SignalSettings& settings) {
  const std::string who = "signal " + std::to_string(id);
  if (Signal::valueSizeOf(settings.dataType) == 0)
    throw configError(who + ": unknown data type code " + std::to_string(settings.dataType));
  if (!(settings.sampleRate > 0.0) || !std::isfinite(settings.sampleRate))
    throw configError(who + ": the sample rate must be a positive number");
  if (!std::isfinite(settings.physMin) || !std::isfinite(settings.physMax))
    throw configError(who + ": the physical range must be finite");
}

// A file name that stays inside the output directory.
std::string safeFileName(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.';
    out += plain ? c : '_';
  }
  if (out.empty() || out[0] == '.') out.insert(0, "signal_");
  return out;
}

std::string formatNumber(double v) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

}  // namespace

HostImpl::HostImpl() = default;

HostImpl::~HostImpl() {
  try {
    deinitialize();
  } catch (...) {
    // Nothing more can be reported from here; the objects are released below.
  }
  // Stations and signals, newest first, before the plug-ins that hold their code.
  while (!objects_.empty()) objects_.pop_back();
  factories_.clear();
  while (!libraries_.empty()) libraries_.pop_back();
}

std::string HostImpl::replaceProperties(const std::string& text) const {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("${", pos);
    const std::size_t close = open == std::string::npos ? open : text.find('}', open + 2);
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    const auto found = properties.find(text.substr(open + 2, close - open - 2));
    if (found != properties.end())
      out += found->second;
    else
      out.append(text, open, close + 1 - open);
    pos = close + 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

bool HostImpl::post(const Message& message) {
  Pt::System::MutexLock lock(messageMutex);
  messages.push_back(message);
  if (messageHandler) messageHandler(message);
  return true;
}

void HostImpl::loadPlugin(const std::string& path) {
  if (phase_ != Phase::configuring) throw std::logic_error("plug-ins are loaded before initialize");
  auto library = std::make_unique<Pt::System::Library>();
  try {
    library->open(Pt::System::Path(path));
  } catch (const std::exception& e) {
    throw configError("cannot load plug-in " + path + ": " + e.what());
  }
  auto entry = reinterpret_cast<GetFactoryFunction>(library->resolve("zunGetFactory"));
  if (!entry) throw configError("not a plug-in (no zunGetFactory): " + path);
  ObjectFactory* factory = entry();
  if (!factory) throw configError("the plug-in gave no factory: " + path);
  libraries_.push_back(std::move(library));
  factories_.push_back(factory);
}

Object* HostImpl::create(const std::string& stationClass, const std::string& signalClass, unsigned id) {
  for (ObjectFactory* factory : factories_)
    if (Object* object = factory->create(Pt::widen(stationClass), Pt::widen(signalClass), id)) return object;
  return nullptr;
}

ProcessStation& HostImpl::addStation(const std::string& classId, const std::string& name) {
  if (phase_ != Phase::configuring) throw std::logic_error("stations are added before initialize");
  if (name.empty()) throw configError("a station needs a name");
  if (entryNamed(name)) throw configError("two stations are named '" + name + "'");
  std::unique_ptr<Object> object(create(classId, "", 0));
  if (!object) throw configError("station '" + name + "': no plug-in knows the station class '" + classId + "'");
  auto* station = dynamic_cast<ProcessStation*>(object.get());
  if (!station) throw configError("station '" + name + "': class '" + classId + "' is not a station");
  station->attachHost(this, name);
  auto entry = std::make_unique<StationEntry>();
  entry->station = station;
  objects_.push_back(std::move(object));
  stations_.push_back(std::move(entry));
  return *station;
}

void HostImpl::registerSignal(Signal* signal, StationEntry& entry, const SignalSettings& settings) {
  signal->setName(settings.name);
  signal->setValueDataType(settings.dataType);
  signal->setSampleRate(settings.sampleRate);
  signal->setPhysicalRange(settings.physMin, settings.physMax);
  signals_[signal->signalID()] = signal;
  entry.outputs.push_back(signal);
}

Signal& HostImpl::addSignal(const std::string& classId, ProcessStation& station, unsigned id,
                            const SignalSettings& settings) {
  if (phase_ != Phase::configuring) throw std::logic_error("signals are added before initialize");
  checkSettings(id, settings);
  if (signals_.count(id)) throw configError("two signals have the id " + std::to_string(id));
  StationEntry* entry = entryOf(&station);
  if (!entry) throw std::logic_error("the station belongs to another host");
  std::unique_ptr<Object> object(create("", classId, id));
  const std::string who = "signal " + std::to_string(id);
  if (!object) throw configError(who + ": no plug-in knows the signal class '" + classId + "'");
  auto* signal = dynamic_cast<Signal*>(object.get());
  if (!signal) throw configError(who + ": class '" + classId + "' is not a signal");
  if (signal->signalID() != id) throw configError(who + ": the plug-in created it with another id");
  if (!station.addObject(signal))
    throw configError("station '" + station.getName() + "' does not take " + who + " of class '" + classId + "'");
  objects_.push_back(std::move(object));
  registerSignal(signal, *entry, settings);
  return *signal;
}

Signal& HostImpl::addInputSignal(unsigned id, const SignalSettings& settings, Generator generator) {
  if (phase_ != Phase::configuring) throw std::logic_error("signals are added before initialize");
  checkSettings(id, settings);
  if (signals_.count(id)) throw configError("two signals have the id " + std::to_string(id));
  if (!generator) throw configError("signal " + std::to_string(id) + ": no generator");
  if (!generator_) {
    auto station = std::make_unique<GeneratorPS>();
    station->attachHost(this, "");
    auto entry = std::make_unique<StationEntry>();
    entry->station = station.get();
    entry->fromPlugin = false;
    generator_ = station.get();
    objects_.push_back(std::move(station));
    stations_.insert(stations_.begin(), std::move(entry));
  }
  auto signal = std::make_unique<Signal>(id);
  Signal* raw = signal.get();
  objects_.push_back(std::move(signal));
  registerSignal(raw, *entryOf(generator_), settings);
  generator_->addGenerator(raw, std::move(generator));
  return *raw;
}

void HostImpl::connect(ProcessStation& consumer, unsigned signalId) {
  if (phase_ != Phase::configuring) throw std::logic_error("connections are made before initialize");
  StationEntry* entry = entryOf(&consumer);
  if (!entry) throw std::logic_error("the station belongs to another host");
  if (std::find(entry->inputs.begin(), entry->inputs.end(), signalId) != entry->inputs.end())
    throw configError("signal " + std::to_string(signalId) + " feeds station '" + consumer.getName() + "' twice");
  entry->inputs.push_back(signalId);
}

StationEntry* HostImpl::entryOf(const ProcessStation* station) {
  for (auto& entry : stations_)
    if (entry->station == station) return entry.get();
  return nullptr;
}

StationEntry* HostImpl::entryNamed(const std::string& name) {
  for (auto& entry : stations_)
    if (entry->fromPlugin && entry->station->getName() == name) return entry.get();
  return nullptr;
}

Signal* HostImpl::signal(unsigned id) const {
  const auto found = signals_.find(id);
  return found == signals_.end() ? nullptr : found->second;
}

std::vector<Signal*> HostImpl::outputSignals() const {
  std::vector<Signal*> list;
  for (const auto& entry : stations_)
    if (entry->fromPlugin) list.insert(list.end(), entry->outputs.begin(), entry->outputs.end());
  return list;
}

const std::vector<double>& HostImpl::recorded(unsigned id) const {
  static const std::vector<double> none;
  const auto found = recorded_.find(id);
  return found == recorded_.end() ? none : found->second;
}

void HostImpl::layOutOutputs(StationEntry& entry) {
  ProcessStation& station = *entry.station;
  station.inputPorts().assign(1, Port());
  station.outputPorts().assign(1, Port());
  entry.sources.clear();
  for (Signal* signal : entry.outputs) {
    auto same = std::find_if(entry.sources.begin(), entry.sources.end(),
                             [&](const auto& source) { return source->rate == signal->sampleRate(); });
    if (same == entry.sources.end()) {
      auto source = std::make_unique<SourceRuntime>();
      source->sourceIndex = static_cast<unsigned>(entry.sources.size());
      source->rate = signal->sampleRate();
      source->record = entry.fromPlugin;
      entry.sources.push_back(std::move(source));
      same = entry.sources.end() - 1;
    }
    SourceRuntime& source = **same;
    source.signals.push_back(signal);
    source.offsets.push_back(source.sampleSize);
    source.sampleSize += signal->valueSize();
  }
  for (Signal* signal : entry.outputs) {
    for (const auto& source : entry.sources) {
      const auto at = std::find(source->signals.begin(), source->signals.end(), signal);
      if (at == source->signals.end()) continue;
      station.outputPorts()[0].addSignal(signal, source.get(), source->offsets, source->sampleSize,
                                         static_cast<std::size_t>(at - source->signals.begin()));
    }
  }
}

void HostImpl::layOutInputs(StationEntry& entry) {
  Port& port = entry.station->inputPorts()[0];
  for (unsigned id : entry.inputs) {
    Signal* wanted = signal(id);
    if (!wanted)
      throw configError("station '" + entry.station->getName() + "': no signal has the id " + std::to_string(id));
    for (auto& producer : stations_) {
      for (auto& source : producer->sources) {
        const auto at = std::find(source->signals.begin(), source->signals.end(), wanted);
        if (at == source->signals.end()) continue;
        const auto index = static_cast<std::size_t>(at - source->signals.begin());
        const auto inPort =
            static_cast<unsigned>(port.addSignal(wanted, source.get(), source->offsets, source->sampleSize, index));
        const bool known = std::any_of(source->consumers.begin(), source->consumers.end(),
                                       [&](const auto& c) { return c.port == &port; });
        if (!known) source->consumers.push_back({entry.station, &port, inPort});
      }
    }
  }
}

// Producers before their consumers, otherwise in the order stations were
// added, so that a station that queues what it was fed hands it out in the
// same event. Stations on a cycle keep their place in that order.
std::vector<StationEntry*> HostImpl::eventOrder() {
  std::vector<StationEntry*> order;
  std::set<StationEntry*> placed;
  auto feeds = [&](StationEntry* producer, StationEntry* consumer) {
    for (const auto& source : producer->sources)
      for (const auto& c : source->consumers)
        if (c.station == consumer->station) return true;
    return false;
  };
  while (order.size() < stations_.size()) {
    StationEntry* next = nullptr;
    for (auto& candidate : stations_) {
      if (placed.count(candidate.get())) continue;
      const bool ready = std::none_of(stations_.begin(), stations_.end(), [&](const auto& other) {
        return other.get() != candidate.get() && !placed.count(other.get()) && feeds(other.get(), candidate.get());
      });
      if (ready) {
        next = candidate.get();
        break;
      }
    }
    if (!next)
      for (auto& candidate : stations_)
        if (!placed.count(candidate.get())) {
          next = candidate.get();
          break;
        }
    placed.insert(next);
    order.push_back(next);
  }
  return order;
}

template <class F>
void HostImpl::call(StationEntry& entry, const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    throw std::runtime_error("station '" + entry.station->getName() + "': " + what + " failed: " + e.what());
  }
}

void HostImpl::initialize() {
  if (phase_ != Phase::configuring) throw std::logic_error("the host is initialised once");
  phase_ = Phase::initialized;
  for (auto& entry : stations_) layOutOutputs(*entry);
  for (auto& entry : stations_) layOutInputs(*entry);
  for (auto& entry : stations_)
    for (Signal* signal : entry->outputs) signal->onInitInstance();
  for (auto& entry : stations_) call(*entry, "onInitInstance", [&] { entry->station->onInitInstance(); });
  for (auto& entry : stations_) {
    entry->initialized = true;
    call(*entry, "onInitialize", [&] { entry->station->onInitialize(); });
  }
}

void HostImpl::start() {
  if (phase_ != Phase::initialized) throw std::logic_error("start follows initialize");
  phase_ = Phase::started;
  startTime_ = std::chrono::steady_clock::now();
  events_ = 0;
  for (StationEntry* entry : eventOrder()) {
    entry->started = true;
    call(*entry, "onStart", [&] { entry->station->onStart(); });
  }
}

void HostImpl::runEvents(unsigned n) {
  if (phase_ != Phase::started) throw std::logic_error("events run between start and stop");
  if (!(eventRate > 0.0) || !std::isfinite(eventRate)) throw configError("the event rate must be a positive number");
  const std::vector<StationEntry*> order = eventOrder();
  const auto period = std::chrono::duration<double>(1.0 / eventRate);
  for (unsigned e = 0; e < n; ++e) {
    if (realTime)
      std::this_thread::sleep_until(startTime_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     period * static_cast<double>(events_ + 1)));
    for (StationEntry* entry : order) {
      auto* source = dynamic_cast<SynchSourcePS*>(entry->station);
      if (!source) continue;
      auto* fifo = dynamic_cast<FiFoSynchSourcePS*>(source);
      if (fifo && fifo->takeOverflow()) call(*entry, "onOverload", [&] { fifo->onOverload(); });
      if (source->isActive()) call(*entry, "onTimer", [&] { source->onTimer(); });
    }
    ++events_;
  }
}

void HostImpl::runSourceEvent(SynchSourcePS& station) {
  StationEntry* entry = entryOf(&station);
  if (!entry) return;
  auto* fifo = dynamic_cast<FiFoSynchSourcePS*>(&station);
  for (auto& source : entry->sources) {
    std::uint64_t count = 0;
    if (fifo) {
      for (const Signal* signal : source->signals) count = std::max<std::uint64_t>(count, fifo->pendingValues(signal));
    } else {
      const auto due = static_cast<std::uint64_t>(
          std::floor(static_cast<double>(events_ + 1) * source->rate / eventRate + 1e-9));
      count = due > source->samplesDone ? due - source->samplesDone : 0;
    }
    if (count == 0 || source->sampleSize == 0) continue;
    source->block.assign(count * source->sampleSize, 0);
    unsigned produced = static_cast<unsigned>(count);
    station.onSourceEvent(produced, 0, source->sourceIndex, source->portIndex, source->block.data());
    produced = std::min<unsigned>(produced, static_cast<unsigned>(count));
    source->samplesDone += produced;
    if (produced == 0) continue;
    if (source->record) {
      for (std::size_t j = 0; j < source->signals.size(); ++j) {
        std::vector<double>& values = recorded_[source->signals[j]->signalID()];
        for (unsigned k = 0; k < produced; ++k)
          values.push_back(
              source->signals[j]->scaleValue(source->block.data() + k * source->sampleSize + source->offsets[j]));
      }
    }
    for (const auto& consumer : source->consumers) {
      StationEntry* target = entryOf(consumer.station);
      if (!target || !target->started) continue;
      call(*target, "onUpdateDataValue", [&] {
        consumer.station->onUpdateDataValue(produced, consumer.sourceIndex, consumer.port, source->block.data());
      });
    }
  }
}

void HostImpl::stop() {
  if (phase_ != Phase::started) return;
  phase_ = Phase::stopped;
  std::vector<StationEntry*> order = eventOrder();
  std::reverse(order.begin(), order.end());
  std::string failure;
  for (StationEntry* entry : order) {
    if (!entry->started) continue;
    entry->started = false;
    try {
      call(*entry, "onStop", [&] { entry->station->onStop(); });
    } catch (const std::exception& e) {
      if (failure.empty()) failure = e.what();
    }
  }
  if (!failure.empty()) throw std::runtime_error(failure);
}

void HostImpl::deinitialize() {
  if (phase_ == Phase::configuring || phase_ == Phase::deinitialized) return;
  std::string failure;
  try {
    stop();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  phase_ = Phase::deinitialized;
  // Every station gets its calls even if one of them fails.
  auto each = [&](const char* what, auto&& f) {
    for (auto& entry : stations_) {
      try {
        call(*entry, what, [&] { f(*entry); });
      } catch (const std::exception& e) {
        if (failure.empty()) failure = e.what();
      }
    }
  };
  each("onDeinitialize", [](StationEntry& entry) {
    if (entry.initialized) entry.station->onDeinitialize();
    entry.initialized = false;
  });
  each("onExitInstance", [](StationEntry& entry) { entry.station->onExitInstance(); });
  for (auto& entry : stations_)
    for (Signal* signal : entry->outputs) signal->onExitInstance();
  if (!failure.empty()) throw std::runtime_error(failure);
}

void HostImpl::writeCsv(const std::string& directory) const {
  namespace fs = std::filesystem;
  fs::create_directories(directory);
  std::set<std::string> used;
  for (Signal* signal : outputSignals()) {
    std::string file = safeFileName(signal->name());
    if (!used.insert(file).second) {
      file += '_' + std::to_string(signal->signalID());
      used.insert(file);
    }
    const fs::path path = fs::path(directory) / (file + ".csv");
    std::ofstream out(path);
    out << "sample,time,value\n";
    const std::vector<double>& values = recorded(signal->signalID());
    for (std::size_t k = 0; k < values.size(); ++k)
      out << k << ',' << formatNumber(static_cast<double>(k) / signal->sampleRate()) << ',' << formatNumber(values[k])
          << '\n';
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
}

// ---- Host: the public face ----

Host::Host() : impl_(std::make_unique<HostImpl>()) {}
Host::~Host() = default;

void Host::setHostProperty(const std::string& name, const std::string& value) { impl_->properties[name] = value; }
std::string Host::replaceProperties(const std::string& text) const { return impl_->replaceProperties(text); }
void Host::setEventRate(double eventsPerSecond) { impl_->eventRate = eventsPerSecond; }
void Host::setRealTime(bool realTime) { impl_->realTime = realTime; }
void Host::loadPlugin(const std::string& path) { impl_->loadPlugin(path); }

ProcessStation& Host::addStation(const std::string& classId, const std::string& name) {
  return impl_->addStation(classId, name);
}

Signal& Host::addSignal(const std::string& classId, ProcessStation& station, unsigned id,
                        const SignalSettings& settings) {
  return impl_->addSignal(classId, station, id, settings);
}

Signal& Host::addInputSignal(unsigned id, const SignalSettings& settings, Generator generator) {
  return impl_->addInputSignal(id, settings, std::move(generator));
}

namespace {
void setNamed(Object& object, const std::string& who, const std::string& name, const Pt::Any& value) {
  bool found = false;
  try {
    found = object.setProperty(name, value);
  } catch (const std::bad_cast&) {
    throw std::runtime_error(who + ": property '" + name + "' takes another type of value");
  }
  if (!found) throw std::runtime_error(who + " has no property '" + name + "'");
}
}  // namespace

void Host::setProperty(ProcessStation& station, const std::string& name, const Pt::Any& value) {
  setNamed(station, "station '" + station.getName() + "'", name, value);
}

void Host::setProperty(Signal& signal, const std::string& name, const Pt::Any& value) {
  setNamed(signal, "signal " + std::to_string(signal.signalID()), name, value);
}

void Host::connect(ProcessStation& consumer, unsigned signalId) { impl_->connect(consumer, signalId); }
void Host::initialize() { impl_->initialize(); }
void Host::start() { impl_->start(); }
void Host::runEvents(unsigned n) { impl_->runEvents(n); }
void Host::stop() { impl_->stop(); }
void Host::deinitialize() { impl_->deinitialize(); }

ProcessStation* Host::station(const std::string& name) const {
  StationEntry* entry = impl_->entryNamed(name);
  return entry ? entry->station : nullptr;
}

Signal* Host::signal(unsigned id) const { return impl_->signal(id); }
std::vector<Signal*> Host::outputSignals() const { return impl_->outputSignals(); }
const std::vector<double>& Host::recorded(unsigned signalId) const { return impl_->recorded(signalId); }
void Host::writeCsv(const std::string& directory) const { impl_->writeCsv(directory); }

std::vector<Message> Host::messages() const {
  Pt::System::MutexLock lock(impl_->messageMutex);
  return impl_->messages;
}

void Host::onMessage(std::function<void(const Message&)> handler) {
  Pt::System::MutexLock lock(impl_->messageMutex);
  impl_->messageHandler = std::move(handler);
}

}  // namespace zun::core
