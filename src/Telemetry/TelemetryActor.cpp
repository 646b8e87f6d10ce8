#include "Telemetry/TelemetryActor.h"

#include <utility>

#include <Poco/DateTimeFormatter.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/LocalDateTime.h>
#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ExponentialBackoff.h"
#include "Platform/Unix/PlatformUnix.h"
#include "WebService/WebServiceCaller.h"

namespace {

constexpr int64_t kInitialDelayMs = 1000;
constexpr int64_t kMaxDelayMs = 60000;
constexpr uint32_t kDelayLimit = 5;  // five delays: six attempts

std::string LocalTimeText() {
  return Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%dT%H:%M:%S.%i%z");
}

JsonObjectPtr NewOrderedObject() { return new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER); }

// Returns the ticket however the flush ends.
class BarrierTicket {
 public:
  explicit BarrierTicket(Barrier& barrier) : barrier_(barrier), ticket_(barrier.Enter()) {}
  ~BarrierTicket() { barrier_.Release(ticket_); }
  BarrierTicket(const BarrierTicket&) = delete;
  BarrierTicket& operator=(const BarrierTicket&) = delete;

 private:
  Barrier& barrier_;
  uint64_t ticket_;
};

}  // namespace

struct TelemetryActor::PendingEvents {
  JsonArrayPtr events = new Poco::JSON::Array;  // never null
};

TelemetryActor::TelemetryActor(TelemetryActorParams params, int64_t delayDivisorForTest)
    : params_(std::move(params)),
      pending_(std::make_unique<PendingEvents>()),
      platformVersion_(PlatformUnix::GetOsVersion()),
      flushBarrier_(this),
      delayDivisor_(delayDivisorForTest < 1 ? 1 : delayDivisorForTest) {}

TelemetryActor::~TelemetryActor() = default;

void TelemetryActor::SendEvent(const std::string& eventName, JsonObjectPtr customData,
                               const std::optional<std::string>& source) {
  JsonObjectPtr record = NewOrderedObject();
  record->set("eventName", eventName);
  if (params_.userId) {
    record->set("userId", boost::uuids::to_string(*params_.userId));
  }
  if (params_.serviceAccountId) {
    record->set("serviceAccountId", boost::uuids::to_string(*params_.serviceAccountId));
  }
  record->set("kelsumId", boost::uuids::to_string(params_.kelsumId));
  if (params_.workspaceId) {
    record->set("workspaceId", *params_.workspaceId);
  }
  record->set("platform", platform_);
  record->set("platformVersion", platformVersion_);
  record->set("component", params_.component);
  record->set("componentVersion", params_.componentVersion);
  record->set("clientEventTime", LocalTimeText());
  record->set("nodeId", std::to_string(params_.nodeId));
  if (source) {
    record->set("daemonEventSource", *source);
  }
  if (!customData.isNull()) {
    record->set("customData", customData);
  }
  pending_->events->add(record);
  FlushEvents();
}

bool TelemetryActor::IsRunning() const {
  const ActorHost* host = GetHost();
  return host != nullptr && host->GetState() == ActorState::RUNNING;
}

void TelemetryActor::FlushEvents() {
  BarrierTicket ticket(flushBarrier_);

  if (!params_.headers) {
    return;
  }
  const ActorState headersState = params_.headers->GetState();
  if (headersState != ActorState::STARTING && headersState != ActorState::RUNNING) {
    return;
  }
  if (pending_->events->size() == 0) {
    return;
  }
  // Events sent while this batch is in flight collect in a fresh array and
  // leave with a flush of their own.
  JsonObjectPtr body = NewOrderedObject();
  body->set("clientUploadTime", std::string());
  JsonArrayPtr batch = pending_->events;
  body->set("events", batch);
  pending_->events = new Poco::JSON::Array;

  auto putBack = [&] {
    for (size_t i = 0; i < batch->size(); ++i) {
      pending_->events->add(batch->get(static_cast<unsigned int>(i)));
    }
  };

  ExponentialBackOff backOff(kInitialDelayMs, kMaxDelayMs, kDelayLimit);
  for (;;) {
    std::string failure;
    try {
      body->set("clientUploadTime", LocalTimeText());
      WebServiceCaller(params_.headers, params_.fetcher).PostNoContent("telemetry/events", body);
      return;
    } catch (const WebServiceNotAvailableException& error) {
      ORVIK_LOG_WARNING(logger_, "Failed to flush telemetry: " << GetExceptionMessage(error));
      return;
    } catch (const ActorStoppedException& error) {
      if (!IsRunning()) {
        return;
      }
      failure = GetExceptionMessage(error);
    } catch (const std::exception& error) {
      failure = GetExceptionMessage(error);
    }
    // Outside the handlers: the retry below parks the call.
    ORVIK_LOG_WARNING(logger_, "Failed to flush telemetry: " << failure);
    const int64_t delay = backOff.NextDelay();
    if (delay >= kMaxDelayMs || !IsRunning()) {
      // Behind whatever arrived meanwhile; it travels with the next upload
      // (or the final one of the stop).
      putBack();
      return;
    }
    ORVIK_LOG_INFO(logger_, "Retrying after " << delay << "ms.");
    bool stopped = false;
    try {
      AwaitDelay(delay / delayDivisor_);
    } catch (const ActorStoppedException&) {
      stopped = true;
    }
    if (stopped) {
      putBack();
      return;
    }
  }
}

void TelemetryActor::OnStop() {
  try {
    flushBarrier_.Await();
    if (pending_->events->size() != 0) {
      FlushEvents();
    }
  } catch (const ActorStoppedException&) {
    // Whatever is still pending goes with the actor.
  }
  CallableActor::OnStop();
}
