#include "Service/ServiceBase/ServiceMessages.h"

#include <cstdint>
#include <limits>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

RequestMessage::RequestMessage() : Sender(ActorRefWeak()), created_(std::chrono::system_clock::now()) {
  ParsePriority();
}

RequestMessage::~RequestMessage() = default;

MessagePriority RequestMessage::GetPriority() const { return messagePriority_; }

void RequestMessage::SetPriority(MessagePriority priority) { messagePriority_ = priority; }

void RequestMessage::ParsePriority() {
  if (!envelope_.has_priority()) {
    return;
  }
  const int32_t value = envelope_.priority();
  if (value < std::numeric_limits<MessagePriority>::min() || value > std::numeric_limits<MessagePriority>::max()) {
    ORVIK_THROW(InvalidArgumentException("Invalid argument"), value);
  }
  messagePriority_ = static_cast<MessagePriority>(value);
}

ResponseMessage::ResponseMessage() : Sender(ActorRefWeak()) {}

ResponseMessage::ResponseMessage(const RequestMessage& request) : Sender(ActorRefWeak()) {
  envelope_.set_request_id(request.Envelope().request_id());
  if (request.Envelope().has_priority()) {
    envelope_.set_priority(request.Envelope().priority());
  }
  messagePriority_ = request.GetPriority();
  envelope_.mutable_error()->set_status(ServiceBaseProto::ResponseError::SUCCESS);
}

ResponseMessage::~ResponseMessage() = default;

MessagePriority ResponseMessage::GetPriority() const { return messagePriority_; }

void ResponseMessage::SetPriority(MessagePriority priority) { messagePriority_ = priority; }
