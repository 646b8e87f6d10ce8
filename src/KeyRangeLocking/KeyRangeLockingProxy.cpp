#include "KeyRangeLocking/KeyRangeLockingProxy.h"

#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "KeyRangeLocking.pb.h"

namespace KeyRangeLocking {

namespace {

void SetOwner(::LockOwner* wire, const LockOwner& owner) {
  wire->set_node_id(owner.nodeId);
  wire->set_lock_id(owner.lockId);
}

std::string Bytes(const MutableBuffer& buffer) {
  return buffer.IsEmpty() ? std::string() : std::string(buffer.Data(), buffer.Size());
}

MutableBuffer Buffer(const std::string& bytes) { return MutableBuffer(MemRange(bytes.data(), bytes.size())); }

KeyRangeLockingRequestMsg* Body(RequestMessage& request, KeyRangeLockingRequestType type) {
  KeyRangeLockingRequestMsg* body = request.Envelope().MutableExtension(key_range_locking_request);
  body->set_type(type);
  return body;
}

const KeyRangeLockingResponseMsg& Body(const ResponseMessage& response) {
  return response.Envelope().GetExtension(key_range_locking_response);
}

}  // namespace

KeyRangeLockingProxy::KeyRangeLockingProxy(const ActorRef& service, const ActorRef& session,
                                           const Throttler::Limits& throttlerLimits)
    : ProxyBase(service, session, session, kTimeoutCheckPeriodMilliseconds, throttlerLimits) {}

KeyRangeLockingProxy::~KeyRangeLockingProxy() = default;

LockResult KeyRangeLockingProxy::Lock(const LockParams& params) {
  // The service would refuse it too, after the whole request had crossed.
  if (params.ranges.size() > kMaxRangesPerLock) {
    ORVIK_THROW(InvalidArgumentException(kTooManyRangesText), params.ranges.size());
  }
  if (!connected_) {
    ORVIK_THROW(TransportException("Transport failure."));
  }
  return params.waitTime == 0 ? LockOnce(params) : LockWithWait(params);
}

LockResult KeyRangeLockingProxy::LockOnce(const LockParams& params) {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  LockMsg* lock = Body(*request, LOCK)->mutable_lock();
  for (const LockRangeParams& range : params.ranges) {
    ::LockRange* wire = lock->add_ranges();
    SetOwner(wire->mutable_owner(), range.owner);
    wire->set_lock_type(static_cast<KeyRangeLockType>(static_cast<int>(range.lockType) + 1));
    wire->set_start(Bytes(range.start));
    wire->set_end(Bytes(range.end));
    wire->set_retention_time(range.retentionTime);
  }
  const std::chrono::milliseconds timeout =
      params.timeout == 0 ? kCallTimeout : std::chrono::milliseconds(params.timeout * 1000);
  return LockResultOf(*SendAndAwait(std::move(request), timeout));
}

LockResult KeyRangeLockingProxy::LockWithWait(const LockParams& params) {
  const Clock::time_point deadline = Now() + std::chrono::seconds(params.waitTime);
  if (stopping_) {
    return LockResult{false};
  }
  for (;;) {
    const LockResult result = LockOnce(params);
    if (result.granted || deadline < Now() + std::chrono::milliseconds(kRetryPauseMilliseconds)) {
      return result;
    }
    try {
      AwaitDelay(kRetryPauseMilliseconds);
    } catch (const ActorStoppedException&) {
      return result;
    }
    if (stopping_) {
      return result;
    }
  }
}

template <typename Fill>
void KeyRangeLockingProxy::Post(Fill&& fill) {
  if (!connected_) {
    return;
  }
  std::unique_ptr<RequestMessage> request = CreateRequest();
  fill(*request);
  // Nobody waits for the answer: its outcome is not the caller's concern.
  (void)Send(std::move(request), kCallTimeout);
}

void KeyRangeLockingProxy::Unlock(NodeId node) {
  Post([node](RequestMessage& request) { Body(request, UNLOCK)->mutable_unlock()->set_node_id(node); });
}

void KeyRangeLockingProxy::Unlock(const LockOwner& owner) {
  Post([&owner](RequestMessage& request) {
    SetOwner(Body(request, UNLOCK)->mutable_unlock()->mutable_owner(), owner);
  });
}

void KeyRangeLockingProxy::UnlockRanges(const std::vector<UnlockRangeParams>& ranges) {
  Post([&ranges](RequestMessage& request) {
    UnlockMsg* unlock = Body(request, UNLOCK)->mutable_unlock();
    for (const UnlockRangeParams& range : ranges) {
      ::UnlockRange* wire = unlock->add_ranges();
      SetOwner(wire->mutable_owner(), range.owner);
      wire->set_start(Bytes(range.start));
      wire->set_end(Bytes(range.end));
    }
  });
}

void KeyRangeLockingProxy::RenewLock(NodeId node) {
  Post([node](RequestMessage& request) { Body(request, RENEW_LOCK)->mutable_renew_lock()->set_node_id(node); });
}

std::vector<LockRangeParams> KeyRangeLockingProxy::ListLockedRanges() {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  Body(*request, LIST_LOCKED_RANGES);
  return LockedRangesOf(*SendAndAwait(std::move(request), kCallTimeout));
}

void KeyRangeLockingProxy::OnHeartbeat(bool connected) {
  connected_ = connected;
  ProxyBase::OnHeartbeat(connected);
}

void KeyRangeLockingProxy::OnStop() {
  stopping_ = true;
  ProxyBase::OnStop();
}

LockResult LockResultOf(const ResponseMessage& response) {
  return LockResult{Body(response).lock_response().granted()};
}

std::vector<LockRangeParams> LockedRangesOf(const ResponseMessage& response) {
  std::vector<LockRangeParams> ranges;
  for (const ::LockRange& wire : Body(response).list_response().ranges()) {
    LockRangeParams range;
    range.owner = LockOwner{wire.owner().node_id(), wire.owner().lock_id()};
    // An absent or unknown level reads as NIL, so this is never below 0.
    range.lockType = static_cast<LockType>(static_cast<uint8_t>(wire.lock_type() - 1));
    range.start = Buffer(wire.start());
    range.end = Buffer(wire.end());
    range.retentionTime = KeyRangeLockingProxy::kListedRetentionTime;
    ranges.push_back(std::move(range));
  }
  return ranges;
}

Actor* CreateKeyRangeLockingProxy(const ActorRef& service, const ActorRef& session) {
  return new KeyRangeLockingProxy(service, session);
}

}  // namespace KeyRangeLocking
