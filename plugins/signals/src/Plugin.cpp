// The plug-in's entry point for the host.
#include <zun/kivo/Api.h>

#include "KivoObjectFactory.h"

extern "C" ZUN_KIVO_API zun::core::ObjectFactory* zunGetFactory() { return &zun::kivo::KivoObjectFactory::instance(); }
