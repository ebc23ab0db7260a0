#pragma once

#include <zun/core/Api.h>

#include <Pt/Any.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zun::core {

class Message;
class ProcessStation;
class Signal;

/// How a host signal is described.
struct SignalSettings {
  std::string name;
  unsigned dataType = 2;  // DOUBLE
  double sampleRate = 1.0;
  double physMin = 0.0;
  double physMax = 0.0;
};

/// The physical value of a plain input signal at a sample (index from 0 and
/// its time in seconds).
using Generator = std::function<double(std::uint64_t sample, double time)>;

class HostImpl;

/// A small host runtime: loads plug-ins, creates their stations and signals,
/// sets properties, lays out ports, drives the station calls in order and
/// delivers source events at the configured event rate, recording every
/// signal that a plug-in station produces and collecting messages.
///
/// Configuring (load*, add*, set*, connect, configure) happens before
/// initialize. One thread drives a Host; messages may arrive from any thread.
/// Errors in the configuration throw std::runtime_error with a text that
/// names the culprit. The destructor stops and releases everything, then
/// unloads the plug-ins.
class ZUN_CORE_API Host {
public:
  Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  /// Reads a JSON station graph (plug-ins, host properties, stations,
  /// signals, connections, generators, event rate) and sets the host up
  /// from it. Relative paths are taken from the file's directory. A
  /// property given as a list is written once per element, in order.
  void configure(const std::string& configFile);

  void setHostProperty(const std::string& name, const std::string& value);
  /// text with every ${NAME} of a host property replaced; other text, and
  /// names that are no host property, stay as written.
  std::string replaceProperties(const std::string& text) const;
  /// Source events per second (default 10).
  void setEventRate(double eventsPerSecond);
  /// Whether runEvents keeps to the event rate in real time (default) or
  /// runs the events back to back.
  void setRealTime(bool realTime);

  void loadPlugin(const std::string& path);
  /// Asks each loaded plug-in's factory in turn.
  ProcessStation& addStation(const std::string& classId, const std::string& name);
  Signal& addSignal(const std::string& classId, ProcessStation& station, unsigned id, const SignalSettings& settings);
  /// A signal the host itself produces from generator.
  Signal& addInputSignal(unsigned id, const SignalSettings& settings, Generator generator);
  /// Sets a property by name; throws when there is none or the type is wrong.
  void setProperty(ProcessStation& station, const std::string& name, const Pt::Any& value);
  void setProperty(Signal& signal, const std::string& name, const Pt::Any& value);
  /// Feeds the signal with that id into the station's input port 0.
  void connect(ProcessStation& consumer, unsigned signalId);

  /// Lays out the ports, then onInitInstance (signals, then stations) and
  /// onInitialize.
  void initialize();
  void start();
  /// Runs n source events.
  void runEvents(unsigned n);
  void stop();
  /// onDeinitialize and onExitInstance; the host can be initialised again
  /// only by a new Host.
  void deinitialize();

  ProcessStation* station(const std::string& name) const;
  Signal* signal(unsigned id) const;
  /// Signals produced by plug-in stations, in creation order.
  std::vector<Signal*> outputSignals() const;
  /// Physical values of every sample the signal's station produced so far.
  const std::vector<double>& recorded(unsigned signalId) const;
  /// One CSV file per output signal (sample,time,value), named after the
  /// signal; creates the directory.
  void writeCsv(const std::string& directory) const;

  std::vector<Message> messages() const;
  /// Called for every message as it arrives, on the sender's thread.
  void onMessage(std::function<void(const Message&)> handler);

private:
  std::unique_ptr<HostImpl> impl_;
};

}  // namespace zun::core
