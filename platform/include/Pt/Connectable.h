#pragma once

#include <Pt/Api.h>
#include <Pt/System/RecursiveMutex.h>

#include <memory>
#include <vector>

namespace Pt {

class Connectable;
class SignalBase;

namespace detail {
struct ConnectionState;
/// The one lock of all connection bookkeeping (not of emission).
KIVO_PT_API System::RecursiveMutex& connectionRegistry();
}  // namespace detail

/// A handle to one connection between a signal and a slot. Copies share the
/// connection; closing any copy ends it for all. A default-constructed
/// handle refers to nothing.
class KIVO_PT_API Connection {
public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnectionState> state);

  /// True while the connection has not been closed (by either side).
  bool isValid() const;
  /// Ends the connection; harmless if it already ended. Safe during emission.
  void close();

  /// The signal that sends, or null once closed.
  const SignalBase* sender() const;
  /// The tracked receiver, or null (plain callables have none).
  const Connectable* receiver() const;

  bool operator==(const Connection& other) const { return state_ == other.state_; }

private:
  std::shared_ptr<detail::ConnectionState> state_;
};

/// Base of every object that sends or receives signals. Destroying it ends
/// all its connections. Copying an object never copies its connections.
/// Connecting and disconnecting are safe from any thread; an object must not
/// be destroyed while another thread runs one of its slots.
class KIVO_PT_API Connectable {
public:
  Connectable();
  Connectable(const Connectable&);
  Connectable& operator=(const Connectable&);
  virtual ~Connectable();

  /// Called when a connection to this object opens.
  virtual void onConnectionOpen(const Connection& c);
  /// Called when a connection of this object is closed by the other side
  /// or explicitly (not while this object is being destroyed).
  virtual void onConnectionClose(const Connection& c);

  /// Closes every connection of this object.
  void disconnectAll();
  /// Number of open connections of this object.
  std::size_t connectionCount() const;

protected:
  /// Ends every connection; a derived destructor that must stop slots from
  /// running before its members go calls this first.
  void closeConnections();

private:
  friend struct detail::ConnectionState;
  friend class SignalBase;
  std::vector<std::shared_ptr<detail::ConnectionState>> connections_ KIVO_GUARDED_BY(detail::connectionRegistry());
};

}  // namespace Pt
