#include <kivo/vm/BreakPoint.h>

namespace kivo::vm {

std::string BreakPoint::pouOf(const std::string& name) { return name.substr(0, name.find('.')); }

BreakPoint::BreakPoint(const std::string& function, int line, const std::string& op1, int op,
                       const std::string& op2)
    : funcName_(pouOf(function)), line_(line), op1_(op1), op_(op), op2_(op2) {}

BreakPoint::BreakPoint(const BreakPoint& other) = default;
BreakPoint& BreakPoint::operator=(const BreakPoint& other) = default;
BreakPoint::~BreakPoint() = default;

}  // namespace kivo::vm
