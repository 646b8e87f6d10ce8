/*
 * Holds the faults that tests switch on and the services for counters and epochs. HubFaults is one
 * set of switches behind one mutex, written by tests and asked by WithFaults before a service
 * handles a request; functions kept in it are copied out and called after the lock is released.
 * The services themselves keep counters, connections and epochs in HubState, under keys that begin
 * with the kelsum's id. EpochService and CheckChangeEpoch read and write the same epoch keys, so
 * their spelling must stay the same in both.
 */
#include "HubServices.h"

#include "AtomicCounter.pb.h"
#include "Epoch.pb.h"
#include "HubRequestChecks.h"

namespace TestHub {

void HubFaults::SetTokens(std::shared_ptr<const HubTokens> tokens) {
  ThreadMutexLock lock(mutex_);
  tokens_ = std::move(tokens);
}

// Hands out shared ownership, so the tokens stay alive for the caller even if they are replaced
// meanwhile.
std::shared_ptr<const HubTokens> HubFaults::Tokens() const {
  ThreadMutexLock lock(mutex_);
  return tokens_;
}

void HubFaults::SetSilent(bool silent) {
  ThreadMutexLock lock(mutex_);
  silent_ = silent;
}

bool HubFaults::IsSilent() const {
  ThreadMutexLock lock(mutex_);
  return silent_;
}

void HubFaults::SetStoreTimeDamage(std::function<StoreTime(const StoreTime&)> damage) {
  ThreadMutexLock lock(mutex_);
  storeTimeDamage_ = std::move(damage);
}

StoreTime HubFaults::AnsweredStoreTime(const StoreTime& time) const {
  std::function<StoreTime(const StoreTime&)> damage;
  {
    ThreadMutexLock lock(mutex_);
    // A call already past this point still uses the old function after a test has set another.
    damage = storeTimeDamage_;
  }
  // Called without the lock: the test's function may take its own.
  return damage ? damage(time) : time;
}

// A set, not a count: one call with false ends the silence however often it was switched on.
void HubFaults::SetServiceSilent(const std::string& service, bool silent) {
  ThreadMutexLock lock(mutex_);
  if (silent) {
    silentServices_.insert(service);
  } else {
    silentServices_.erase(service);
  }
}

bool HubFaults::IsServiceSilent(const std::string& service) const {
  ThreadMutexLock lock(mutex_);
  return silentServices_.contains(service);
}

void HubFaults::FailNextRequest(ServiceBaseProto::ResponseError::Status status, std::string text) {
  ThreadMutexLock lock(mutex_);
  // Replaces a failure not yet taken, so two calls in a row fail one request, with the second
  // text.
  failure_.emplace(status, std::move(text));
}

std::optional<std::pair<ServiceBaseProto::ResponseError::Status, std::string>> HubFaults::TakeFailure() {
  ThreadMutexLock lock(mutex_);
  // Read and cleared under one lock, so of several requests arriving together only one gets the
  // failure.
  return std::exchange(failure_, std::nullopt);
}

void HubFaults::SetTerminateClients(std::optional<std::string> text) {
  ThreadMutexLock lock(mutex_);
  terminate_ = std::move(text);
}

std::optional<std::string> HubFaults::TerminateText() const {
  ThreadMutexLock lock(mutex_);
  return terminate_;
}

void HubFaults::DropConnectionsAtRequest(int count) {
  ThreadMutexLock lock(mutex_);
  dropCountdown_ = count;
}

void HubFaults::SetConnectionCloser(std::function<void()> closer) {
  ThreadMutexLock lock(mutex_);
  closer_ = std::move(closer);
}

// WithFaults asks this last of its silence tests, so requests dropped by a silence do not move the
// countdown.
bool HubFaults::DropsThisRequest() {
  std::function<void()> closer;
  {
    ThreadMutexLock lock(mutex_);
    // Zero means disarmed, and testing it first keeps the countdown from going below zero. With a
    // count of 2, the first request takes it to 1 and passes, the second takes it to 0 and is
    // dropped, and later ones pass again.
    if (dropCountdown_ == 0 || --dropCountdown_ != 0) {
      return false;
    }
    closer = closer_;
  }
  // Outside the lock: closing reaches into the transport.
  if (closer) {
    closer();
  }
  return true;
}

void HubFaults::CountRequest() {
  ThreadMutexLock lock(mutex_);
  ++requests_;
}

uint64_t HubFaults::RequestCount() const {
  ThreadMutexLock lock(mutex_);
  return requests_;
}

CounterService::CounterService(KeyStackVersion keyStackVersion, std::string kelsumId,
                               std::shared_ptr<HubState> state)
    : ServiceBase(keyStackVersion, 100), kelsumId_(std::move(kelsumId)), state_(std::move(state)) {}

void CounterService::HandleRequest(std::unique_ptr<RequestMessage> request) {
  if (!request->Envelope().HasExtension(counter_request)) {
    ORVIK_THROW(InvalidArgumentException("Unsupported message type"));
  }
  const CounterRequestMsg& counter = request->Envelope().GetExtension(counter_request);
  CheckCounterRequest(counter);
  // The kelsum's id keeps counters of the same name apart when kelsums share a state.
  const std::string key = kelsumId_ + "/counter/" + counter.name();
  // Any type but increment is an exchange. From a counter at 5, an increment by 3 answers 8, and
  // an exchange to 3 answers 5.
  const int64_t value = counter.type() == CounterRequestMsg::INCREMENT_COUNTER
                            ? state_->AddInteger(key, counter.value())
                            : state_->ExchangeInteger(key, counter.value());
  auto response = std::make_unique<ResponseMessage>(*request);
  response->Envelope().MutableExtension(counter_response)->set_value(value);
  Reply(std::move(response), *request);
}

std::optional<std::string> CheckChangeEpoch(HubState& state, const std::string& kelsumId, uint32_t node,
                                            uint64_t epoch, uint64_t connection) {
  const std::string connectionKey = kelsumId + "/epoch-connection/" + std::to_string(node);
  const std::string epochKey = kelsumId + "/epoch/" + std::to_string(node);
  // A key not yet written counts as 0, so a node that never connected passes with connection 0.
  // The connection is tested first; an outdated one is refused whatever its epoch.
  if (connection != static_cast<uint64_t>(state.GetInteger(connectionKey).value_or(0))) {
    return std::string("Out of date epoch connection");
  }
  const auto held = static_cast<uint64_t>(state.GetInteger(epochKey).value_or(0));
  // With 7 held, 6 is refused, 7 passes without a write and 8 passes and is stored.
  if (epoch < held) {
    return std::string("Out of date epoch");
  }
  if (epoch > held) {
    state.PutInteger(epochKey, static_cast<int64_t>(epoch));
  }
  return std::nullopt;
}

EpochService::EpochService(KeyStackVersion keyStackVersion, std::string kelsumId, std::shared_ptr<HubState> state)
    : ServiceBase(keyStackVersion, 100), kelsumId_(std::move(kelsumId)), state_(std::move(state)) {}

void EpochService::HandleRequest(std::unique_ptr<RequestMessage> request) {
  if (!request->Envelope().HasExtension(epoch_request)) {
    ORVIK_THROW(InvalidArgumentException("Unsupported message type"));
  }
  const EpochRequestMsg& epoch = request->Envelope().GetExtension(epoch_request);
  const std::string node = std::to_string(epoch.nodeid());
  const std::string connectionKey = kelsumId_ + "/epoch-connection/" + node;
  const std::string epochKey = kelsumId_ + "/epoch/" + node;
  auto response = std::make_unique<ResponseMessage>(*request);
  EpochResponseMsg* answer = response->Envelope().MutableExtension(epoch_response);
  answer->set_status(EpochResponseMsg::OK);
  if (epoch.type() == EpochRequestMsg::CONNECT_EPOCH) {
    // The first connect answers 1, and each further one outdates the connection before it. The
    // held epoch is left as it is.
    answer->set_connection(static_cast<uint64_t>(state_->AddInteger(connectionKey, 1)));
  } else {
    const auto connection = static_cast<uint64_t>(state_->GetInteger(connectionKey).value_or(0));
    const auto held = static_cast<uint64_t>(state_->GetInteger(epochKey).value_or(0));
    if (epoch.connection() != connection) {
      answer->set_status(EpochResponseMsg::ERROR_OUT_OF_CONNECTION);
    } else if (epoch.epoch() <= held) {
      // Stricter than CheckChangeEpoch: an epoch equal to the held one is refused here. With 7
      // held, a report of 7 is out of date, while 8 is stored and answered with 7 as the previous
      // epoch.
      answer->set_status(EpochResponseMsg::ERROR_OUT_OF_DATE);
    } else {
      state_->PutInteger(epochKey, static_cast<int64_t>(epoch.epoch()));
      answer->set_previousepoch(held);
    }
  }
  // Refused reports also go out as ordinary replies, told apart only by the status in the answer.
  Reply(std::move(response), *request);
}

}  // namespace TestHub
