// The level of the Azure storage client library's own logging. The object
// store applies it to the library for all later operations.
#pragma once

#include <cstdint>

#include "Common/Logging/LogLevel.h"

/// The Azure library's levels.
enum class AzureLogLevel : uint8_t {
  Off,
  Error,
  Warning,
  Informational,
  Verbose,
};

/// Maps `level` to the Azure library's level: disabled to Off; fatal,
/// critical and error to Error; warning to Warning; notice and info to
/// Informational; debug, trace and any higher number to Verbose. Never fails;
/// any thread.
void SetAzureLogLevel(LogLevel level) noexcept;

/// The level last set (Off until then), read by the Azure object store.
AzureLogLevel GetAzureLogLevel() noexcept;
