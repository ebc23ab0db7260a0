#include <kivo/vm/Debugger.h>

#include <kivo/vm/BreakPoint.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/TracePoint.h>
#include <kivo/vm/VirtualMachine.h>
#include <kivo/vm/debugger/ChangeNotice.h>
#include <kivo/vm/debugger/CommandDecoder.h>
#include <kivo/vm/debugger/Protocol.h>

#include "debugger/DebuggerImpl.h"

#include <Pt/Net/Endpoint.h>
#include <Pt/System/IOError.h>
#include <Pt/System/Clock.h>
#include <Pt/System/IOTimeout.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace kivo::vm {

namespace {

// Tools turned away linger this long at most, and so many at once; more
// are closed at once.
constexpr std::int64_t kVisitorLingerUs = 1'000'000;
constexpr std::size_t kMostVisitors = 16;
constexpr int kVisitorSweepMs = 100;

DebuggerContext& contextOf(VirtualMachine& machine) {
  DebuggerContext* context = machine.context();
  if (context == nullptr) throw std::logic_error("debugger: the virtual machine has no context (init it first)");
  return *context;
}

}  // namespace

// --- Debugger ---------------------------------------------------------------

Debugger::SendEvent::SendEvent(std::vector<unsigned char> bytes, std::uint64_t connection, std::uint64_t zeroFill)
    : bytes_(std::move(bytes)), connection_(connection), zeroFill_(zeroFill) {}

Debugger::Debugger(VirtualMachine& machine) : impl_(new DebuggerImpl(machine)) {}

Debugger::~Debugger() {
  impl_->close();
  delete impl_;
}

void Debugger::setup(const std::string& host, std::uint64_t port) { impl_->setup(host, port); }
std::uint16_t Debugger::port() const { return impl_->port(); }
void Debugger::setCommandTimeout(int ms) { impl_->setCommandTimeout(ms); }
const char* Debugger::busyMessage() {
  return "another tool is connected to this debugger; try again once it has disconnected";
}
void Debugger::start(ProgramInfo& program) { impl_->start(program); }
void Debugger::executeProgram() { impl_->executeProgram(); }
void Debugger::release() { impl_->release(); }
void Debugger::stop() { impl_->stop(); }
void Debugger::close() { impl_->close(); }
void Debugger::waitEnd() { impl_->waitEnd(); }
void Debugger::announceChange(const std::vector<DroppedPoint>& dropped) { impl_->announceChange(dropped); }
void Debugger::announceGone() { impl_->announceGone(); }
bool Debugger::flush(int ms) { return impl_->flush(ms); }

std::vector<unsigned char> Debugger::readMemory(const VirtualMachine& machine, std::uint64_t address,
                                                std::uint64_t length) {
  return machine.readMemory(address, length);
}

std::vector<unsigned char> Debugger::readMemoryByOffset(const VirtualMachine& machine, std::uint32_t offset,
                                                        std::uint64_t length) {
  return machine.readMemoryByOffset(offset, length);
}

std::string Debugger::getCallStack(const VirtualMachine& machine) { return machine.getCallStack(); }

// --- Hosting thread ---------------------------------------------------------

DebuggerImpl::DebuggerImpl(VirtualMachine& machine) : machine_(machine), context_(contextOf(machine)) {
  context_.lineUpdated().connect(*this, &DebuggerImpl::onLineUpdate);
  context_.breakPointReached().connect(*this, &DebuggerImpl::onBreakPoint);
  context_.terminated().connect(*this, &DebuggerImpl::onTerminate);
  // The tool sees its tracepoints' texts as well as the host's output.
  context_.traced().connect(*this, &DebuggerImpl::onMessage);
  machine_.messageEvent().connect(*this, &DebuggerImpl::onMessage);
  loop_.route(*this, &DebuggerImpl::onSendEvent);
  server_.connectionPending.connect(*this, &DebuggerImpl::onClientConnected);
  firstCommandTimer_.timeout.connect(*this, &DebuggerImpl::onFirstCommandDue);
  retryTimer_.timeout.connect(*this, &DebuggerImpl::onRetryAccept);
  visitorTimer_.timeout.connect(*this, &DebuggerImpl::onVisitorTimer);
}

void DebuggerImpl::setCommandTimeout(int ms) {
  if (ms <= 0) throw std::invalid_argument("debugger: the command timeout must be positive");
  commandTimeoutSetting_ = ms;
}

DebuggerImpl::~DebuggerImpl() {
  // No slot may run into a half-destroyed object.
  closeConnections();
}

void DebuggerImpl::setup(const std::string& host, std::uint64_t port) {
  close();
  host_ = host;
  portSetting_ = port;
  server_.listen(Pt::Net::Endpoint(host, static_cast<std::uint16_t>(port & 0xFFFF)));
  server_.setActive(loop_);
  firstCommandTimer_.setActive(loop_);
  retryTimer_.setActive(loop_);
  visitorTimer_.setActive(loop_);
  commandTimeoutMs_ = commandTimeoutSetting_;
  port_.store(server_.localEndpoint().port(), std::memory_order_release);
  rearm();
  {
    Pt::System::MutexLock guard(clientMutex_);
    setUp_.store(true, std::memory_order_release);
  }
  thread_ = std::make_unique<Pt::System::AttachedThread>(*this, &DebuggerImpl::run);
  try {
    thread_->start();
  } catch (...) {
    thread_.reset();
    setUp_.store(false, std::memory_order_release);
    server_.detach();
    server_.close();
    firstCommandTimer_.detach();
    retryTimer_.detach();
    visitorTimer_.detach();
    port_.store(0, std::memory_order_release);
    throw;
  }
}

void DebuggerImpl::rearm() {
  // release() let the program run on in terminate mode; a new debugging
  // session or run stops at breakpoints again.
  Pt::System::MutexLock guard(modeMutex_);
  if (!released_) return;
  released_ = false;
  if (context_.mode() == DebuggerContext::kTerminate) context_.continueExecution();
}

void DebuggerImpl::release() {
  // Without a tool to continue it, a program at a stop would wait forever;
  // and a tool's continue must not stop it again once it is let go.
  Pt::System::MutexLock guard(modeMutex_);
  released_ = true;
  context_.terminate();
}

void DebuggerImpl::resume(void (DebuggerContext::*mode)()) {
  Pt::System::MutexLock guard(modeMutex_);
  if (!released_) (context_.*mode)();
}

void DebuggerImpl::start(ProgramInfo& program) {
  program_ = &program;
  {
    Pt::System::MutexLock guard(endMutex_);
    ended_ = false;
  }
  rearm();
  machine_.begin(program);
}

void DebuggerImpl::executeProgram() {
  // Only this thread changes the context's global lock; waitEnd learns it here.
  heldLock_.store(static_cast<Pt::System::Mutex*>(context_.lock()), std::memory_order_release);
  context_.beginCycle();
  try {
    machine_.execute();
  } catch (...) {
    heldLock_.store(static_cast<Pt::System::Mutex*>(context_.lock()), std::memory_order_release);
    context_.endCycle();
    throw;
  }
  heldLock_.store(static_cast<Pt::System::Mutex*>(context_.lock()), std::memory_order_release);
  context_.endCycle();
}

void DebuggerImpl::stop() {
  release();
  machine_.end();
}

void DebuggerImpl::close() {
  if (!setUp_.load(std::memory_order_acquire)) return;
  stop();
  {
    // From here on no connection is taken; a read or write blocked in the
    // middle of a command returns at once.
    Pt::System::MutexLock guard(clientMutex_);
    setUp_.store(false, std::memory_order_release);
    if (client_) client_->shutdown();
  }
  loop_.exit();
  thread_->join();
  thread_.reset();
  // The thread has ended: its objects are this thread's now.
  current_.store(0, std::memory_order_release);
  {
    Pt::System::MutexLock guard(clientMutex_);
    client_.reset();
  }
  source_.reset(nullptr);
  server_.detach();
  server_.close();
  firstCommandTimer_.detach();
  retryTimer_.detach();
  visitorTimer_.detach();
  visitors_.clear();
  port_.store(0, std::memory_order_release);
}

// Drops and takes again a lock that its caller holds, reached through an
// atomic pointer: beyond what the lock analysis follows.
void DebuggerImpl::waitEnd() KIVO_NO_THREAD_SAFETY_ANALYSIS {
  Pt::System::Mutex* global = heldLock_.load(std::memory_order_acquire);
  // The caller's hold on the global lock would keep every program of the
  // unit from running while this waits.
  if (global) global->unlock();
  try {
    Pt::System::MutexLock guard(endMutex_);
    while (!ended_) endCondition_.wait(guard);
  } catch (...) {
    if (global) global->lock();
    throw;
  }
  if (global) global->lock();
}

void DebuggerImpl::announceChange(const std::vector<Debugger::DroppedPoint>& dropped) {
  using debugger::ChangeNotice;
  post(debugger::encodeChangeNotice(ChangeNotice{}));
  for (const Debugger::DroppedPoint& point : dropped) {
    const char* what = point.tracepoint ? "tracepoint" : "breakpoint";
    try {
      post(debugger::encodeChangeNotice(
          {point.tracepoint ? ChangeNotice::TracepointDropped : ChangeNotice::BreakpointDropped, point.function,
           point.line, point.reason}));
    } catch (const std::invalid_argument&) {
      // A POU name no notice can carry (the tool may name any text): the
      // tool still reads why, as a plain message.
      post(debugger::encodeMessage(std::string("the application was changed; the ") + what + " at '" +
                                   point.function + "' line " + std::to_string(point.line) + " was dropped"));
    }
  }
}

void DebuggerImpl::announceGone() {
  post(debugger::encodeChangeNotice({debugger::ChangeNotice::ProgramGone, {}, 0, {}}));
}

bool DebuggerImpl::flush(int ms) {
  if (!setUp_.load(std::memory_order_acquire)) return true;
  const std::uint64_t ticket = ++flushTickets_;
  try {
    // The loop handles what is posted in order: once this runs, the
    // messages before it are written or lost with their connection.
    loop_.post([this, ticket] { flushed(ticket); });
  } catch (const std::exception&) {
    return false;
  }
  const std::int64_t until = Pt::System::Clock::getSystemTicks() + std::int64_t{ms} * 1000;
  Pt::System::MutexLock guard(flushMutex_);
  while (flushedTicket_ < ticket) {
    const std::int64_t left = until - Pt::System::Clock::getSystemTicks();
    if (left <= 0) return false;
    flushCondition_.wait(guard, (left + 999) / 1000);
  }
  return true;
}

void DebuggerImpl::flushed(std::uint64_t ticket) {
  Pt::System::MutexLock guard(flushMutex_);
  flushedTicket_ = std::max(flushedTicket_, ticket);
  flushCondition_.broadcast();
}

// --- Program thread ---------------------------------------------------------

void DebuggerImpl::post(std::vector<unsigned char> bytes, std::uint64_t zeroFill) {
  const std::uint64_t connection = current_.load(std::memory_order_acquire);
  if (connection == 0) return;  // nobody to tell
  try {
    loop_.commitEvent(Debugger::SendEvent(std::move(bytes), connection, zeroFill));
  } catch (const std::exception&) {
    // Out of memory for a message: the tool misses it, the program runs on.
  }
}

void DebuggerImpl::onBreakPoint(BreakPoint breakpoint) {
  post(debugger::encodeStopped(breakpoint.line(), breakpoint.funcName()));
}

void DebuggerImpl::onLineUpdate(int line, std::string function) { post(debugger::encodeStopped(line, function)); }

void DebuggerImpl::onMessage(std::string text) { post(debugger::encodeMessage(text)); }

void DebuggerImpl::onTerminate() {
  post(debugger::encodeTerminated());
  Pt::System::MutexLock guard(endMutex_);
  ended_ = true;
  endCondition_.broadcast();
}

// --- Debugger thread --------------------------------------------------------

void DebuggerImpl::run() {
  try {
    server_.beginAccept();
  } catch (const std::exception& e) {
    std::cout << "debugger: " << e.what() << std::endl;
    return;
  }
  while (setUp_.load(std::memory_order_acquire)) {
    try {
      loop_.run();
    } catch (const std::exception& e) {
      // A slot failed; the loop keeps what is queued and goes on.
      std::cout << "debugger: " << e.what() << std::endl;
    }
  }
}

void DebuggerImpl::onClientConnected(Pt::Net::TcpServer& server) {
  if (!setUp_.load(std::memory_order_acquire)) return;
  auto socket = std::make_unique<Pt::Net::TcpSocket>();
  try {
    // The connection is pending; a peer that vanished meanwhile must not
    // keep this thread waiting.
    socket->setTimeout(0);
    socket->accept(server);
    socket->setNoDelay(true);
  } catch (const Pt::System::IOTimeout&) {
    server.beginAccept();
    return;
  } catch (const std::exception& e) {
    // No descriptor left, most likely: trying again at once would spin.
    const std::chrono::milliseconds delay = backoff_.failed();
    if (backoff_.failuresInARow() == 1) std::cout << "debugger: " << e.what() << std::endl;
    retryTimer_.start(static_cast<int>(delay.count()));
    return;
  }
  backoff_.succeeded();
  // Listening goes on while a tool is served, so that the next one learns
  // at once that it has to wait.
  server.beginAccept();
  if (client_) {
    turnAway(std::move(socket));
    return;
  }
  // Blocking reads inside a command and writes of replies wait at most
  // this long for the tool.
  socket->setTimeout(commandTimeoutMs_);
  {
    Pt::System::MutexLock guard(clientMutex_);
    if (!setUp_.load(std::memory_order_acquire)) return;  // close() has begun
    client_ = std::move(socket);
  }
  client_->inputReady.connect(*this, &DebuggerImpl::onInput);
  client_->setActive(loop_);
  source_.reset(client_.get());
  current_.store(++connections_, std::memory_order_release);
  commanded_ = false;
  firstCommandTimer_.start(commandTimeoutMs_);
  startRead();
}

void DebuggerImpl::turnAway(std::unique_ptr<Pt::Net::TcpSocket> socket) {
  const std::vector<unsigned char> message = debugger::encodeMessage(Debugger::busyMessage());
  try {
    // A fresh connection's send buffer takes the few bytes at once.
    socket->setTimeout(100);
    std::size_t done = 0;
    while (done < message.size())
      done += socket->write(reinterpret_cast<const char*>(message.data()) + done, message.size() - done);
    if (visitors_.size() >= kMostVisitors) return;  // closed at once
    Visitor& visitor = visitors_.emplace_back();
    visitor.socket = std::move(socket);
    visitor.untilUs = Pt::System::Clock::getSystemTicks() + kVisitorLingerUs;
    visitor.socket->inputReady.connect(*this, &DebuggerImpl::onVisitorInput);
    visitor.socket->setActive(loop_);
    visitor.socket->beginRead(visitor.sink, sizeof visitor.sink);
    if (!visitorTimer_.isActive()) visitorTimer_.start(kVisitorSweepMs);
  } catch (const std::exception&) {
    // It has gone already.
    if (!visitors_.empty() && !visitors_.back().socket) visitors_.pop_back();
  }
}

void DebuggerImpl::onVisitorInput(Pt::System::IODevice& device) {
  auto it = std::find_if(visitors_.begin(), visitors_.end(),
                         [&device](const Visitor& v) { return v.socket.get() == &device; });
  if (it == visitors_.end()) return;
  try {
    if (it->socket->endRead() > 0) {
      it->socket->beginRead(it->sink, sizeof it->sink);
      return;
    }
  } catch (const std::exception&) {
  }
  visitors_.erase(it);  // it has closed
}

void DebuggerImpl::onVisitorTimer() {
  const std::int64_t now = Pt::System::Clock::getSystemTicks();
  visitors_.remove_if([now](const Visitor& v) { return v.untilUs <= now; });
  if (visitors_.empty()) visitorTimer_.stop();
}

void DebuggerImpl::onRetryAccept() {
  retryTimer_.stop();
  if (!setUp_.load(std::memory_order_acquire)) return;
  try {
    server_.beginAccept();
  } catch (const std::exception& e) {
    std::cout << "debugger: " << e.what() << std::endl;
  }
}

void DebuggerImpl::onFirstCommandDue() {
  firstCommandTimer_.stop();
  if (client_ && !commanded_) dropClient();  // connected, but no tool
}

void DebuggerImpl::startRead() {
  if (!client_) return;
  try {
    client_->beginRead(source_.asyncBuffer(), SocketSource::capacity());
  } catch (const std::exception& e) {
    std::cout << "debugger: " << e.what() << std::endl;
    dropClient();
  }
}

void DebuggerImpl::dropClient() {
  current_.store(0, std::memory_order_release);
  firstCommandTimer_.stop();
  std::unique_ptr<Pt::Net::TcpSocket> gone;
  {
    Pt::System::MutexLock guard(clientMutex_);
    gone = std::move(client_);
  }
  source_.reset(nullptr);
  gone.reset();
}

std::size_t DebuggerImpl::SocketSource::readSome(unsigned char* buf, std::size_t n) {
  if (pos_ == len_) {
    if (socket_ == nullptr) return 0;
    len_ = socket_->read(buffer_, sizeof buffer_);
    pos_ = 0;
    if (len_ == 0) return 0;
  }
  const std::size_t count = std::min(n, len_ - pos_);
  std::memcpy(buf, buffer_ + pos_, count);
  pos_ += count;
  return count;
}

void DebuggerImpl::onInput(Pt::System::IODevice&) {
  std::size_t n = 0;
  try {
    n = client_->endRead();
  } catch (const std::exception& e) {
    std::cout << "debugger: " << e.what() << std::endl;
    dropClient();
    return;
  }
  if (n == 0) {
    dropClient();  // the tool has gone
    return;
  }
  source_.filled(n);
  processInput();
}

void DebuggerImpl::processInput() {
  if (!source_.hasBuffered()) {
    startRead();
    return;
  }
  std::optional<debugger::Command> command;
  try {
    unsigned char code = 0;
    debugger::readExactly(source_, &code, 1);
    command = debugger::decodeArguments(code, source_);
  } catch (const std::exception&) {
    // The stream ended or broke inside a command, or a text was too long:
    // the command is dropped with its connection.
    dropClient();
    return;
  }
  if (command) {
    if (!commanded_) {
      commanded_ = true;
      firstCommandTimer_.stop();
    }
    try {
      debugger::executeCommand(*command, *this,
                               [this](debugger::Outgoing out) { post(std::move(out.bytes), out.zeroFill); });
    } catch (const std::exception&) {
      // The command is abandoned without a reply; the next one is read.
    }
  }
  if (!source_.hasBuffered()) {
    startRead();
    return;
  }
  // More commands have arrived: take the next one after the reply just
  // posted is written, so that a tool that sends many reads and takes no
  // replies holds at most one of them in memory here.
  loop_.post([this, connection = current_.load(std::memory_order_relaxed)] {
    if (client_ && connection == current_.load(std::memory_order_relaxed)) processInput();
  });
}

void DebuggerImpl::writeAll(const unsigned char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) done += client_->write(reinterpret_cast<const char*>(data) + done, n - done);
}

void DebuggerImpl::onSendEvent(const Debugger::SendEvent& event) {
  if (!client_ || event.connection() != current_.load(std::memory_order_acquire)) return;
  try {
    writeAll(event.bytes().data(), event.bytes().size());
    static const unsigned char kZeros[16 * 1024] = {};
    for (std::uint64_t left = event.zeroFill(); left > 0;) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof kZeros));
      writeAll(kZeros, chunk);
      left -= chunk;
    }
  } catch (const std::exception&) {
    dropClient();  // the message is lost with the connection
  }
}

// --- Commands, on the debugger thread ---------------------------------------

void DebuggerImpl::clearBreakpoints() { context_.clearBreakpoints(); }

void DebuggerImpl::setBreakpoint(std::int32_t line, const std::string& function, const std::string& op1,
                                 std::int32_t op, const std::string& op2) {
  context_.setBreakpoint(BreakPoint(function, line, op1, op, op2));
}

void DebuggerImpl::removeBreakpoint(std::int32_t line, const std::string& function) {
  context_.removeBreakpoint(function, line);
}

void DebuggerImpl::clearTracepoints() { context_.clearTracepoints(); }

void DebuggerImpl::setTracepoint(std::int32_t line, const std::string& function, const std::string& op1,
                                 std::int32_t op, const std::string& op2, const std::string& message,
                                 std::int32_t cycle) {
  context_.setTracepoint(TracePoint(function, line, op1, op, op2, message, cycle));
}

void DebuggerImpl::removeTracepoint(std::int32_t line, const std::string& function) {
  context_.removeTracepoint(function, line);
}

void DebuggerImpl::stepOver() { resume(&DebuggerContext::stepOver); }
void DebuggerImpl::stepInto() { resume(&DebuggerContext::stepInto); }
void DebuggerImpl::continueExecution() { resume(&DebuggerContext::continueExecution); }
void DebuggerImpl::terminate() { context_.terminate(); }

std::string DebuggerImpl::callStack() { return Debugger::getCallStack(machine_); }

std::vector<unsigned char> DebuggerImpl::readMemory(std::uint64_t address, std::uint32_t length) {
  return Debugger::readMemory(machine_, address, length);
}

std::vector<unsigned char> DebuggerImpl::readMemoryByOffset(std::uint32_t offset, std::uint32_t length) {
  return Debugger::readMemoryByOffset(machine_, offset, length);
}

}  // namespace kivo::vm
