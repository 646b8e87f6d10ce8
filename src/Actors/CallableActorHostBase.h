#pragma once

#include <memory>

#include "Actors/Fwd.h"

/// The callable part of a host: what a CancelMessage reaches through
/// MessageInvoker::GetCallableHost. Implemented by CallableActorHost.
class CallableActorHostBase {
 public:
  virtual ~CallableActorHostBase() = default;

  /// Cancels the running call that the cancel message's future belongs to;
  /// nothing when that call has not begun or has been answered.
  virtual void PerformCancel(std::unique_ptr<Message> cancel) = 0;
};
