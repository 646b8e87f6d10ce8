// The checks of an Azure kelsum's parameters that need neither store nor
// configuration: the lowest kelsum version, the largest block and the default
// endpoint suffix. Apart from the initialiser so that they can be run on
// outside texts alone.
#pragma once

#include "Common/Kelsum/KelsumVersion.h"
#include "KelsumInit/FileSystemInitInfo.h"
#include "KelsumInit/FileSystemInitializer.h"

/// Nothing in mode Reconfigure; below version 3 InvalidArgumentException
/// "Invalid kelsum version: Azure support requires kelsum version 3 or above".
void ValidateAzureKelsumVersion(KelsumVersion version, FileSystemInitializer::InitializerMode mode);

/// Nothing in mode Reconfigure. A "blockSize" (KiB) must be a 32-bit decimal
/// number (std::invalid_argument, std::out_of_range from its leading digits)
/// whose block and 1 KiB header fit 256 MiB, counted in wrapping unsigned
/// arithmetic (InvalidArgumentException "Block size too large for Azure
/// kelsum!"); an absent "endpoint" becomes "core.windows.net", an empty one
/// stays empty.
void ValidateAzureInitParams(FileSystemInitParams* params, FileSystemInitializer::InitializerMode mode);
