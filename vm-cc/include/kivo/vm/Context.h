#pragma once

#include <kivo/vm/CcApi.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace kivo::vm {

class Symbol;

/// The object compiled code receives with every call into it: its memories,
/// stack and frame pointers, current function and line, the global lock, the
/// address check, the date and time and the number and text services, and
/// the runtime services behind the virtual operations (implemented by the
/// derived contexts of kivo-vm). A context owns none of the memories it
/// points to, nor the global lock. It belongs to the thread that runs the
/// program cycle and its fields are not protected; only the global mutex it
/// points to is shared with other threads. The date and time and conversion
/// members use no state of the context and may run on any thread. Member
/// signatures and the order of the virtual operations are the binary
/// interface of native images and must not change.
class KIVO_VM_CC_API Context {
public:
  /// Copies every field: the copy shares the memories and the lock.
  Context(Context const& other);
  Context& operator=(Context const& other);
  virtual ~Context();

  // Runtime services, in the slot order compiled code calls them by.
  virtual void message(int level, std::string const& text) = 0;
  virtual void enterFunction(std::string const& name, unsigned staticSectionSize) = 0;
  virtual void updateLine(int line) = 0;
  virtual void enterCall(std::string const& name, int number) = 0;
  virtual void leaveCall() = 0;
  virtual unsigned char* getStaticSection(char const* name) = 0;
  virtual void* resolveSymbol(std::string const& library, std::string const& symbol) = 0;
  virtual Symbol const* firstSymbol() = 0;
  virtual Symbol const* findSymbol(std::string const& path) = 0;
  virtual std::uint64_t writeSymbol(Symbol const* symbol, unsigned char const* data, unsigned size,
                                    unsigned extraOffset) = 0;
  virtual std::uint64_t readSymbol(Symbol const* symbol, unsigned char* buffer, unsigned size,
                                   unsigned extraOffset) = 0;

  // For the owner of the context.

  /// lock is the unit's global Pt::System::Mutex (not owned).
  void setGlobal(unsigned char* global, std::uint64_t globalSize, unsigned char* globalPersist,
                 std::uint64_t globalPersistSize, void* lock);
  void initPrgOutput(unsigned char* prgOut, std::uint64_t prgOutSize);
  /// Makes getSystemTicks, and with it the cycle time, MONOTONIC_TIME() and
  /// the timers of compiled code, read ticks (monotonic microseconds; not
  /// owned) instead of the platform's clock, so that a test or a simulation
  /// decides the time each cycle sees; null goes back to the platform's
  /// clock. ticks is read on the program's thread; copies of the context
  /// read the same one.
  void driveTicks(std::atomic<std::int64_t> const* ticks);
  void setCurrentFunction(std::string const& name);
  std::string const& currentFunction() const;

  // Stack and frame.
  unsigned char* stackBase();
  unsigned char const* stackBase() const;
  unsigned char* stackPtr();
  unsigned char const* stackPtr() const;
  unsigned char* frameBase();
  unsigned char const* frameBase() const;
  void setStackBase(unsigned char* stackBase);
  void setStackPtr(unsigned char* stackPtr);
  void setFrameBase(unsigned char* frameBase);
  std::uint64_t stackSize() const;

  // Memories.
  unsigned char* global();
  unsigned char const* global() const;
  unsigned char* globalPersist();
  unsigned char const* globalPersist() const;
  unsigned char* staticSection();
  unsigned char const* staticSection() const;
  std::uint64_t globalSize() const;
  std::uint64_t globalPersistSize() const;
  unsigned staticSectionSize() const;
  unsigned char const* prgOut() const;
  std::uint64_t prgOutSize() const;

  // Position.
  void setLine(std::uint64_t line);
  std::uint64_t line() const;

  // Global lock. Before setGlobal supplied a mutex, lockGlobal and
  // unlockGlobal do nothing.
  void lockGlobal();
  void unlockGlobal();
  void* lock();

  /// Returns if address lies in the stack, the output area, a global memory
  /// or the current static section; otherwise throws std::runtime_error with
  /// the R1030 memory access violation text naming the current function,
  /// line and code.
  void verifyAddress(void const* address, unsigned line, int code) const;

  // Date and time. TIME is microseconds; TIME_OF_DAY, DATE and DATE_AND_TIME
  // are in their packed forms. The DATE_AND_TIME operations throw
  // Pt::InvalidTime for a time part out of range.
  void addTOD(std::uint64_t const& tod, std::int64_t const& time, std::uint64_t& result);
  void subTOD(std::uint64_t const& tod, std::int64_t const& time, std::uint64_t& result);
  void subTodTod(std::uint64_t const& a, std::uint64_t const& b, std::uint64_t& result);
  void subDate(std::uint64_t const& a, std::uint64_t const& b, std::int64_t& result);
  void addDT(std::uint64_t const* dt, std::int64_t const& time, unsigned char* result);
  void subDT(std::uint64_t const* dt, std::int64_t const& time, unsigned char* result);
  void subDtDt(std::uint64_t const* a, std::uint64_t const* b, std::int64_t& result);
  void concatDateTOD(unsigned const& date, std::uint64_t const& tod, unsigned char* result);
  void DT2TOD(std::uint64_t const& dtTime, std::uint64_t& result);
  /// Seconds since 1970-01-01 00:00:00.
  void DT2No(unsigned char const* dt, float& result);
  void DT2No(unsigned char const* dt, double& result);
  void DT2No(unsigned char const* dt, std::int64_t& result);
  void DT2No(unsigned char const* dt, std::uint64_t& result);
  /// fileTime counts 100 ns since 1601-01-01 00:00:00.
  void fileTime2DtInst(std::uint64_t const& fileTime, unsigned char* result);
  /// Monotonic microseconds: the platform's steady clock, or the clock
  /// driveTicks gave.
  std::int64_t getSystemTicks();
  /// Milliseconds since midnight UTC.
  std::int64_t getSystemTime();
  /// 100 ns since 1601-01-01 00:00:00 UTC, in millisecond steps.
  std::int64_t getSystemTime1960();

  // Number and text conversions for STRING (char) and WSTRING (unsigned
  // short) text. The format members write no terminating zero into a buffer
  // with room for the longest text of the type (20 characters for any
  // integer, 53 for a float, 341 for a double) and return the end of the
  // text. The parse members read [first, last), return the first character
  // not consumed and throw Pt::ConversionError, leaving value 0, on failure.
  char* formatInt(char* out, signed char value);
  char* formatInt(char* out, short value);
  char* formatInt(char* out, int value);
  char* formatInt(char* out, std::int64_t value);
  char* formatInt(char* out, unsigned char value);
  char* formatInt(char* out, unsigned short value);
  char* formatInt(char* out, unsigned value);
  char* formatInt(char* out, std::uint64_t value);
  unsigned short* formatInt(unsigned short* out, signed char value);
  unsigned short* formatInt(unsigned short* out, short value);
  unsigned short* formatInt(unsigned short* out, int value);
  unsigned short* formatInt(unsigned short* out, std::int64_t value);
  unsigned short* formatInt(unsigned short* out, unsigned char value);
  unsigned short* formatInt(unsigned short* out, unsigned short value);
  unsigned short* formatInt(unsigned short* out, unsigned value);
  unsigned short* formatInt(unsigned short* out, std::uint64_t value);

  char* formatFloat(char* out, float value);
  char* formatFloat(char* out, double value);
  unsigned short* formatFloat(unsigned short* out, float value);
  unsigned short* formatFloat(unsigned short* out, double value);

  char const* parseInt(char const* first, char const* last, signed char& value);
  char const* parseInt(char const* first, char const* last, short& value);
  char const* parseInt(char const* first, char const* last, int& value);
  char const* parseInt(char const* first, char const* last, std::int64_t& value);
  char const* parseInt(char const* first, char const* last, unsigned char& value);
  char const* parseInt(char const* first, char const* last, unsigned short& value);
  char const* parseInt(char const* first, char const* last, unsigned& value);
  char const* parseInt(char const* first, char const* last, std::uint64_t& value);
  unsigned short const* parseInt(unsigned short const* first, unsigned short const* last, signed char& value);
  unsigned short const* parseInt(unsigned short const* first, unsigned short const* last, short& value);
  unsigned short const* parseInt(unsigned short const* first, unsigned short const* last, int& value);
  unsigned short const* parseInt(unsigned short const* first, unsigned short const* last, std::int64_t& value);
  unsigned short const* parseInt(unsigned short const* first, unsigned short const* last, unsigned char& value);
  unsigned short const* parseInt(unsigned short const* first, unsigned short const* last, unsigned short& value);
  unsigned short const* parseInt(unsigned short const* first, unsigned short const* last, unsigned& value);
  unsigned short const* parseInt(unsigned short const* first, unsigned short const* last, std::uint64_t& value);

  char const* parseFloat(char const* first, char const* last, float& value);
  char const* parseFloat(char const* first, char const* last, double& value);
  unsigned short const* parseFloat(unsigned short const* first, unsigned short const* last, float& value);
  unsigned short const* parseFloat(unsigned short const* first, unsigned short const* last, double& value);

protected:
  /// The stack memory (not owned) becomes stack base, stack pointer and
  /// frame base; everything else is empty.
  Context(unsigned char* stack, std::uint64_t stackSize);
  void updateStaticData(unsigned char* staticSection, unsigned staticSectionSize);

private:
  std::string currentFunction_;
  std::uint64_t line_;
  unsigned char* prgOut_;
  std::uint64_t prgOutSize_;
  unsigned char* stackPtr_;
  unsigned char* frameBase_;
  unsigned char* stackBase_;
  std::uint64_t stackSize_;
  unsigned char* global_;
  std::uint64_t globalSize_;
  unsigned char* globalPersist_;
  std::uint64_t globalPersistSize_;
  unsigned char* staticSection_;
  unsigned staticSectionSize_;
  void* lock_;
  std::atomic<std::int64_t> const* drivenTicks_;
};

}  // namespace kivo::vm
