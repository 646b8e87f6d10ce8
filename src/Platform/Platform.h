// The platform layer of this host.
#pragma once

#include "Platform/Linux/PlatformLinux.h"

using Platform = PlatformLinux;
