#include "KeyStore/Common/TerminatingKeyStore.h"

#include <cstdlib>
#include <utility>

#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

void TerminateIfPolicySays(TerminationPolicy* policy) {
  if (policy == nullptr || !policy->ShouldTerminate()) {
    return;
  }
  try {
    const Logger& logger = LoggingSystem::Instance();
    ORVIK_LOG_FATAL(logger, "Terminating due to uncaught exceptions.");
  } catch (...) {
    // The process ends whether or not the line could be written.
  }
  std::exit(policy->GetExitCode());
}

TerminatingKeyStore::TerminatingKeyStore(TerminationPolicy* policy, std::shared_ptr<KeyStore> store)
    : policy_(policy), store_(std::move(store)) {}

TerminatingKeyStore::~TerminatingKeyStore() = default;
