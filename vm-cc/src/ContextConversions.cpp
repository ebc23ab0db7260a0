#include <kivo/vm/Context.h>

#include "FormatNumber.h"
#include "ParseNumber.h"

#include <cstdint>

// Every member forwards to the one template of its family, so the narrow and
// wide forms and all types share one implementation.

namespace kivo::vm {

char* Context::formatInt(char* out, signed char value) { return conversion::formatInt(out, value); }
char* Context::formatInt(char* out, short value) { return conversion::formatInt(out, value); }
char* Context::formatInt(char* out, int value) { return conversion::formatInt(out, value); }
char* Context::formatInt(char* out, std::int64_t value) { return conversion::formatInt(out, value); }
char* Context::formatInt(char* out, unsigned char value) { return conversion::formatInt(out, value); }
char* Context::formatInt(char* out, unsigned short value) { return conversion::formatInt(out, value); }
char* Context::formatInt(char* out, unsigned value) { return conversion::formatInt(out, value); }
char* Context::formatInt(char* out, std::uint64_t value) { return conversion::formatInt(out, value); }
unsigned short* Context::formatInt(unsigned short* out, signed char value) { return conversion::formatInt(out, value); }
unsigned short* Context::formatInt(unsigned short* out, short value) { return conversion::formatInt(out, value); }
unsigned short* Context::formatInt(unsigned short* out, int value) { return conversion::formatInt(out, value); }
unsigned short* Context::formatInt(unsigned short* out, std::int64_t value) { return conversion::formatInt(out, value); }
unsigned short* Context::formatInt(unsigned short* out, unsigned char value) { return conversion::formatInt(out, value); }
unsigned short* Context::formatInt(unsigned short* out, unsigned short value) { return conversion::formatInt(out, value); }
unsigned short* Context::formatInt(unsigned short* out, unsigned value) { return conversion::formatInt(out, value); }
unsigned short* Context::formatInt(unsigned short* out, std::uint64_t value) { return conversion::formatInt(out, value); }

char* Context::formatFloat(char* out, float value) { return conversion::formatFloat(out, value); }
char* Context::formatFloat(char* out, double value) { return conversion::formatFloat(out, value); }
unsigned short* Context::formatFloat(unsigned short* out, float value) { return conversion::formatFloat(out, value); }
unsigned short* Context::formatFloat(unsigned short* out, double value) { return conversion::formatFloat(out, value); }

char const* Context::parseInt(char const* first, char const* last, signed char& value) {
  return conversion::parseInt(first, last, value);
}
char const* Context::parseInt(char const* first, char const* last, short& value) {
  return conversion::parseInt(first, last, value);
}
char const* Context::parseInt(char const* first, char const* last, int& value) {
  return conversion::parseInt(first, last, value);
}
char const* Context::parseInt(char const* first, char const* last, std::int64_t& value) {
  return conversion::parseInt(first, last, value);
}
char const* Context::parseInt(char const* first, char const* last, unsigned char& value) {
  return conversion::parseInt(first, last, value);
}
char const* Context::parseInt(char const* first, char const* last, unsigned short& value) {
  return conversion::parseInt(first, last, value);
}
char const* Context::parseInt(char const* first, char const* last, unsigned& value) {
  return conversion::parseInt(first, last, value);
}
char const* Context::parseInt(char const* first, char const* last, std::uint64_t& value) {
  return conversion::parseInt(first, last, value);
}
unsigned short const* Context::parseInt(unsigned short const* first, unsigned short const* last, signed char& value) {
  return conversion::parseInt(first, last, value);
}
unsigned short const* Context::parseInt(unsigned short const* first, unsigned short const* last, short& value) {
  return conversion::parseInt(first, last, value);
}
unsigned short const* Context::parseInt(unsigned short const* first, unsigned short const* last, int& value) {
  return conversion::parseInt(first, last, value);
}
unsigned short const* Context::parseInt(unsigned short const* first, unsigned short const* last, std::int64_t& value) {
  return conversion::parseInt(first, last, value);
}
unsigned short const* Context::parseInt(unsigned short const* first, unsigned short const* last, unsigned char& value) {
  return conversion::parseInt(first, last, value);
}
unsigned short const* Context::parseInt(unsigned short const* first, unsigned short const* last, unsigned short& value) {
  return conversion::parseInt(first, last, value);
}
unsigned short const* Context::parseInt(unsigned short const* first, unsigned short const* last, unsigned& value) {
  return conversion::parseInt(first, last, value);
}
unsigned short const* Context::parseInt(unsigned short const* first, unsigned short const* last, std::uint64_t& value) {
  return conversion::parseInt(first, last, value);
}

char const* Context::parseFloat(char const* first, char const* last, float& value) {
  return conversion::parseFloat(first, last, value);
}
char const* Context::parseFloat(char const* first, char const* last, double& value) {
  return conversion::parseFloat(first, last, value);
}
unsigned short const* Context::parseFloat(unsigned short const* first, unsigned short const* last, float& value) {
  return conversion::parseFloat(first, last, value);
}
unsigned short const* Context::parseFloat(unsigned short const* first, unsigned short const* last, double& value) {
  return conversion::parseFloat(first, last, value);
}

}  // namespace kivo::vm
