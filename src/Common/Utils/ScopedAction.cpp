#include "Common/Utils/ScopedAction.h"

#include <string>

#include "Common/GuardedExecution.h"

void ScopedAction::RunGuarded() noexcept {
  try {
    ExecuteGuarded(
        action_,
        [](const std::string& failure) { guarded_detail::LogOnRoot(guarded_detail::kErrorPriority, failure); },
        ExceptionDetails::Level::Detailed);
  } catch (...) {
    // Describing the failure failed too; the scope still has to end.
  }
}
