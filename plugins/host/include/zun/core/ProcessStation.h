#pragma once

#include <zun/core/Object.h>
#include <zun/core/Port.h>

#include <string>
#include <vector>

namespace zun::core {

class Message;
class Signal;
class StationHost;

/// A process station of the host. The host owns it, builds its ports before
/// onInitInstance and calls onInitInstance, onInitialize, onStart, the data
/// calls, onStop, onDeinitialize and onExitInstance in that order, all from
/// its event thread. An override calls the base operation. sendMessage may
/// be called from any thread.
class ZUN_CORE_API ProcessStation : public Object {
public:
  ProcessStation();
  ~ProcessStation() override;

  /// The host offers each signal it creates for this station; the default
  /// takes signals and refuses anything else.
  virtual bool addObject(Object* child);
  virtual void onInitInstance();
  virtual void onExitInstance();
  /// count samples of the port's source sourceIndex, oldest first, each
  /// port->sourceDataSize(sourceIndex) bytes.
  virtual void onUpdateDataValue(unsigned count, unsigned sourceIndex, Port* port, const unsigned char* data);
  virtual bool isSynchronizedPS() const;
  virtual void onInitialize();
  virtual void onStart();
  virtual void onStop();
  virtual void onDeinitialize();
  /// 0 a processing station, 1 a source, 2 a sink.
  virtual unsigned psType() const;
  /// The signals this station produces.
  virtual std::vector<Signal*> onGetSignalList();

  const std::string& getName() const { return name_; }
  /// text with every ${NAME} of a host property replaced by its value.
  std::string replaceProperties(const std::string& text) const;
  /// Hands the message to the host; false when no host takes it.
  bool sendMessage(const Message& message);

  std::vector<Port>& inputPorts() { return inputPorts_; }
  const std::vector<Port>& inputPorts() const { return inputPorts_; }
  std::vector<Port>& outputPorts() { return outputPorts_; }
  const std::vector<Port>& outputPorts() const { return outputPorts_; }

  /// Host only, before onInitInstance.
  void attachHost(StationHost* host, std::string name);

protected:
  StationHost* stationHost() const { return host_; }

private:
  StationHost* host_ = nullptr;
  std::string name_;
  std::vector<Port> inputPorts_;
  std::vector<Port> outputPorts_;
};

}  // namespace zun::core
