#include "Actors/ActorCall.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

void actor_call_detail::RequireTarget(const ActorRef& target) {
  if (target == nullptr) {
    ORVIK_THROW(InvalidArgumentException("The call has no target actor"));
  }
}
