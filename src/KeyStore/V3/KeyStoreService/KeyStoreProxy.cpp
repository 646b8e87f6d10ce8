#include "KeyStore/V3/KeyStoreService/KeyStoreProxy.h"

#include <algorithm>

#include "Actors/ActorCall.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "Node/EpochManager.h"
#include "StoreRequestV3.pb.h"

namespace V3 {

namespace {

constexpr char kTimeoutKey[] = "MetadataUpdatesTimeout";

std::string ToBytes(const VersionVector& vector) {
  MutableBuffer bytes;
  vector.Serialize(&bytes);
  const MemRange range = bytes.GetRange();
  return std::string(range.Data(), range.Size());
}

std::string ToBytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

VersionVector FromBytes(const std::string& bytes) {
  return VersionVector::Deserialize(MemRange(bytes.data(), bytes.size()));
}

// Reads the pairs from where `pairs` stands and leaves it at its end.
template <typename Msg>
uint64_t AddPairs(RawKeyStoreIterator& pairs, Msg* target) {
  uint64_t count = 0;
  for (; pairs.IsValid(); pairs.MoveNext()) {
    KeyValuePairMsg* pair = target->add_pairs();
    pair->set_key(ToBytes(pairs.GetKey()));
    pair->set_value(ToBytes(pairs.GetValue()));
    ++count;
  }
  return count;
}

}  // namespace

ProxyKeyStoreIterator::ProxyKeyStoreIterator(std::unique_ptr<ResponseMessage> response)
    : response_(std::move(response)), pairs_(&response_->Envelope().GetExtension(key_store_response)) {}

ProxyKeyStoreIterator::~ProxyKeyStoreIterator() = default;

bool ProxyKeyStoreIterator::IsValid() { return position_ < pairs_->pairs_size(); }

ConstTuple ProxyKeyStoreIterator::GetKey() const {
  const std::string& bytes = pairs_->pairs(position_).key();
  return ConstTuple(bytes.data(), bytes.size());
}

ConstTuple ProxyKeyStoreIterator::GetValue() const {
  const std::string& bytes = pairs_->pairs(position_).value();
  return ConstTuple(bytes.data(), bytes.size());
}

void ProxyKeyStoreIterator::MoveNext() {
  if (position_ < pairs_->pairs_size()) {
    ++position_;
  }
}

KeyStoreProxy::KeyStoreProxy(ActorRef service, ActorRef heartbeatSource, ActorRef sessionTokenSource)
    : ProxyBase(std::move(service), std::move(heartbeatSource), std::move(sessionTokenSource),
                kTimeoutCheckPeriodMilliseconds) {}

KeyStoreProxy::~KeyStoreProxy() = default;

void KeyStoreProxy::OnStart() {
  ProxyBase::OnStart();
  metadataUpdatesTimeoutSeconds_ = kDefaultMetadataUpdatesTimeoutSeconds;
}

void KeyStoreProxy::OnStop() {
  epochManager_.reset();
  ProxyBase::OnStop();
}

const KeyStoreResponseMsg& KeyStoreProxy::ToKeyStoreResponse(const ResponseMessage& response) {
  if (!response.Envelope().HasExtension(key_store_response)) {
    ORVIK_THROW(InvalidStateException("Invalid server response!"));
  }
  return response.Envelope().GetExtension(key_store_response);
}

VersionVector KeyStoreProxy::GetSyncTime() {
  auto request = CreateRequest();
  request->Envelope().MutableExtension(key_store_request)->set_type(GET_SYNC_TIME_REQUEST);
  const Response response = SendAndAwait(std::move(request), MetadataUpdatesTimeout());
  return FromBytes(ToKeyStoreResponse(*response).sync_time());
}

std::unique_ptr<RawKeyStoreIterator> KeyStoreProxy::FetchUpdates(VersionVector& start, VersionVector& end,
                                                                 uint64_t maxFetchSize, VersionVector& gcTime,
                                                                 const FetchUpdatesOptions& options) {
  auto request = CreateRequest();
  KeyStoreRequestMsg* body = request->Envelope().MutableExtension(key_store_request);
  body->set_type(FETCH_UPDATES_REQUEST);
  FetchUpdatesMsg* fetch = body->mutable_fetch_updates();
  fetch->set_start_time(ToBytes(start));
  fetch->set_end_time(ToBytes(end));
  fetch->set_max_fetch_size(maxFetchSize);
  OptionalKeysMsg* keys = fetch->mutable_optional_keys();
  for (const Tuple& key : options.optionalKeys) {
    keys->add_keys(ToBytes(key));
  }
  Response response = SendAndAwait(std::move(request), MetadataUpdatesTimeout());
  const KeyStoreResponseMsg& answer = ToKeyStoreResponse(*response);
  start = FromBytes(answer.start_time());
  end = FromBytes(answer.sync_time());
  gcTime = FromBytes(answer.gc_time());
  return std::make_unique<ProxyKeyStoreIterator>(std::move(response));
}

uint64_t KeyStoreProxy::ApplyUpdates(RawKeyStoreIterator& updates, const VersionVector& updateTime,
                                     const VersionVector& endTime) {
  auto request = CreateRequest();
  KeyStoreRequestMsg* body = request->Envelope().MutableExtension(key_store_request);
  body->set_type(APPLY_UPDATES_REQUEST);
  ApplyUpdatesMsg* apply = body->mutable_apply_updates();
  apply->set_update_time(ToBytes(updateTime));
  apply->set_end_time(ToBytes(endTime));
  const uint64_t count = AddPairs(updates, apply);
  if (!epochManager_) {
    ORVIK_LOG_DEBUG(GetHost()->GetLogger(), "Sending request without epoch");
    SendAndAwait(std::move(request), MetadataUpdatesTimeout());
    return count;
  }
  // Kept alive across the wait: a SetEpochManager meanwhile must not free
  // the manager this batch acknowledges.
  const std::shared_ptr<EpochManager> manager = epochManager_;
  const uint64_t epoch = manager->GetEpoch();
  ORVIK_LOG_TRACE(GetHost()->GetLogger(),
                  "Sending request with epoch " << epoch << ", connection: " << manager->GetCurrentEpoch());
  apply->set_node_id(manager->GetNodeId());
  apply->set_epoch(epoch);
  apply->set_epoch_connection(manager->GetCurrentEpoch());
  try {
    SendAndAwait(std::move(request), MetadataUpdatesTimeout());
  } catch (const EpochServiceException& e) {
    // The observer is expected to end the call with its own exception; the
    // request is not sent again.
    manager->NotifyObserver(e.what());
    manager->AcknowledgeEpoch(epoch);
    // An observer that returns leaves nothing applied: the refusal stays the
    // caller's, never a count of updates that did not reach the hub.
    throw;
  }
  manager->AcknowledgeEpoch(epoch);
  return count;
}

std::unique_ptr<RawKeyStoreIterator> KeyStoreProxy::FetchRanges(const std::vector<TupleRange>& ranges,
                                                                VersionVector& syncTime, const FetchRangesOptions&) {
  auto request = CreateRequest();
  KeyStoreRequestMsg* body = request->Envelope().MutableExtension(key_store_request);
  body->set_type(FETCH_RANGES_REQUEST);
  FetchRangesMsg* fetch = body->mutable_fetch_ranges();
  for (const TupleRange& range : ranges) {
    KeyRangeMsg* message = fetch->add_ranges();
    const MemRange start = range.start.GetRange();
    const MemRange end = range.end.GetRange();
    message->set_start(std::string(start.Data(), start.Size()));
    message->set_end(std::string(end.Data(), end.Size()));
  }
  Response response = SendAndAwait(std::move(request), kFetchRangesTimeout);
  syncTime = FromBytes(ToKeyStoreResponse(*response).sync_time());
  return std::make_unique<ProxyKeyStoreIterator>(std::move(response));
}

void KeyStoreProxy::ApplyRanges(RawKeyStoreIterator& records, const VersionVector& syncTime) {
  auto request = CreateRequest();
  KeyStoreRequestMsg* body = request->Envelope().MutableExtension(key_store_request);
  body->set_type(APPLY_RANGES_REQUEST);
  ApplyRangesMsg* apply = body->mutable_apply_ranges();
  apply->set_sync_time(ToBytes(syncTime));
  AddPairs(records, apply);
  SendAndAwait(std::move(request), kApplyRangesTimeout);
}

void KeyStoreProxy::Configure(const ActorRef& configManager) {
  // An observer, not a configurable component: the manager sends the
  // section's own changes to it, and those of "System" to configurable
  // components only, which carry no time-out.
  ApplySettings(AwaitCall(*this, GetCurrentPriority(), configManager, &ConfigManagerBase::RegisterObserver,
                          GetHost()->GetName(), std::string(kSettingsSection)));
}

void KeyStoreProxy::OnConfigChanged(const Config::SettingList& settings) {
  if (std::none_of(settings.begin(), settings.end(),
                   [](const Config::Setting& setting) { return setting.name == kTimeoutKey; })) {
    return;
  }
  ApplySettings(settings);
}

void KeyStoreProxy::ApplySettings(const Config::SettingList& settings) {
  metadataUpdatesTimeoutSeconds_ = Config::GetRequiredUInt32(kTimeoutKey, settings);
}

StoredProcBase::StageProcResult KeyStoreProxy::InvokeProc(const ProcParams& params) {
  auto request = CreateRequest();
  KeyStoreRequestMsg* body = request->Envelope().MutableExtension(key_store_request);
  body->set_type(STORED_PROC_REQUEST);
  body->mutable_invoke_proc()->set_params(params.bytes);
  const Response response = SendAndAwait(std::move(request), MetadataUpdatesTimeout());
  const std::string& bytes = ToKeyStoreResponse(*response).proc_result();
  return StageProcResult{Tuple(ConstTuple(bytes.data(), bytes.size()))};
}

void KeyStoreProxy::SetEpochManager(std::shared_ptr<EpochManager> manager) { epochManager_ = std::move(manager); }

Actor* CreateKeyStoreProxy(const ActorRef& service, const ActorRef& heartbeatSource,
                           const ActorRef& sessionTokenSource) {
  return new KeyStoreProxy(service, heartbeatSource, sessionTokenSource);
}

}  // namespace V3
