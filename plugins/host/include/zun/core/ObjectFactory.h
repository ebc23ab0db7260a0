#pragma once

#include <zun/core/Api.h>

#include <Pt/String.h>

#include <string>

namespace zun::core {

class Object;

/// What a plug-in's zunGetFactory() returns. The plug-in owns its factory;
/// the host owns every object the factory creates. Host thread only.
class ZUN_CORE_API ObjectFactory {
public:
  ObjectFactory() = default;
  ObjectFactory(const ObjectFactory&) = delete;
  ObjectFactory& operator=(const ObjectFactory&) = delete;

  /// A new station (for a station class) or signal (for a signal class with
  /// its id), or null when the factory knows neither class.
  virtual Object* create(const Pt::String& stationClass, const Pt::String& signalClass, unsigned id) = 0;
  virtual std::string name() const = 0;
  virtual ~ObjectFactory();
};

/// The type of the plug-in entry point "zunGetFactory".
using GetFactoryFunction = ObjectFactory* (*)();

}  // namespace zun::core
