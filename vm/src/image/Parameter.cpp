#include <kivo/vm/Parameter.h>

#include <utility>

namespace kivo::vm {

Parameter::Parameter(DataType type, Access access, std::string name, std::string typeName,
                     std::uint32_t size, std::uint32_t offset, std::string attribute)
    : type(type),
      access(access),
      name(std::move(name)),
      typeName(std::move(typeName)),
      size(size),
      offset(offset),
      attribute(std::move(attribute)) {}

Parameter::~Parameter() {
  for (Parameter* member : members) delete member;
}

}  // namespace kivo::vm
