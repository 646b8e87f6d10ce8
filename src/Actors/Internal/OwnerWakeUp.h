// The wake-up step shared by the synchronisation primitives of actors.
#pragma once

#include <memory>

#include "Actors/Fwd.h"

namespace owner_wake_up {

/// Tells `promise` to `actor`'s own reference, with no sender host; its
/// delivery resumes the call parked on the promise's future. Dropped when
/// the actor no longer has a reference (nobody can be parked on it then).
void Tell(ResumableActor* actor, std::unique_ptr<PromiseMessage> promise);

/// Completes the promise's future with no value, then tells it as above.
void Complete(ResumableActor* actor, std::unique_ptr<PromiseMessage> promise);

}  // namespace owner_wake_up
