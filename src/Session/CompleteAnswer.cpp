/*
 * Asks the envelope whether its required fields are set and turns a no into an exception.
 */
#include "Session/CompleteAnswer.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Service/ServiceBase/ServiceMessages.h"

void RequireCompleteAnswer(const ResponseMessage& response) {
  if (!response.Envelope().IsInitialized()) {
    ORVIK_THROW(IoException(SessionTexts::kUnparsable));
  }
}
