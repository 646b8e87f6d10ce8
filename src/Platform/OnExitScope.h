// The platform's name for the scope guard its privilege scopes return.
#pragma once

#include "Common/Utils/ScopedAction.h"

/// A ScopedAction under the name the platform operations return by value:
/// runs its action once when destroyed while armed; an empty one is not armed.
class OnExitScope : public ScopedAction {
 public:
  using ScopedAction::ScopedAction;
};
