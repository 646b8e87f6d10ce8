/*
 * Carries the metadata store's calls to the hub as protobuf requests and turns the answers back
 * into store types. Each call fills a body of its own type, waits for the response, checks the
 * response's type and unpacks it. An apply also passes through SendApply, which tags it with the
 * epoch manager's numbers and acknowledges the epoch once an answer is there. The time-out starts
 * from the setting's default and later follows the configuration manager. State may change during
 * a wait, so what a call needs afterwards is held in locals.
 */
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"

#include <algorithm>

#include "Actors/ActorCall.h"
#include "Common/Kelsum/HubVersionRecord.h"
#include "Common/Profile/Profiler.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "DevSupport/DebugPointManager.h"
#include "MetaStore/Common/ConflictExtendedException.h"
#include "MetaStore/MetaStore/MetaStoreProcResults.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "MetaStore/MetaStoreService/MetaStoreWire.h"
#include "MetaStore/MetaStoreService/RemoteKeystoreSettings.h"
#include "MetaStoreMessages.pb.h"
#include "Node/EpochManager.h"

namespace {

constexpr uint64_t kUnlimited = UINT64_MAX;
constexpr char kGetVersionProc[] = "GetVersion";

std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

Tuple TupleOf(const std::string& bytes) { return Tuple(ConstTuple(bytes.data(), bytes.size())); }

const MetaStoreResponseMsg& Answer(const ResponseMessage& response) {
  return response.Envelope().GetExtension(meta_store_response);
}

MetaStoreRequestMsg* NewBody(RequestMessage& request, MetaStoreRequestMsg::Type type) {
  MetaStoreRequestMsg* body = request.Envelope().MutableExtension(meta_store_request);
  body->set_type(type);
  return body;
}

}  // namespace

MetaStoreProxy::MetaStoreProxy(ActorRef service, ActorRef heartbeatSource, ActorRef sessionTokenSource,
                               uint32_t throttlerConcurrency)
    : ProxyBase(std::move(service), std::move(heartbeatSource), std::move(sessionTokenSource),
                kTimeoutCheckPeriodMilliseconds,
                Throttler::Limits{throttlerConcurrency, Throttler::kUnlimitedRate, 0, 2}) {}

MetaStoreProxy::~MetaStoreProxy() = default;

void MetaStoreProxy::OnStart() {
  ProxyBase::OnStart();
  Config::SettingList defaults;
  // Gives the time-out a value before the configuration manager is asked, and for a proxy on which
  // Configure is not called.
  for (const Config::SettingDefinition& definition : DefineRemoteKeystoreSettings()) {
    defaults.push_back(Config::MakeDefaultSetting(definition));
  }
  ApplySettings(defaults);
}

void MetaStoreProxy::OnStop() {
  epochManager_.reset();
  ProxyBase::OnStop();
}

FetchResult MetaStoreProxy::FetchData(const FetchQuery& query) {
  ORVIK_PROFILE_FUNCTION();
  auto request = CreateRequest();
  MetaStoreRequestMsg* body = NewBody(*request, MetaStoreRequestMsg::FETCH_DATA_REQUEST);
  // A fetch always reads at a Version; the query's own, whatever it is.
  MetaStoreWire::WriteRequestVersion(query.since, body);
  FetchKeysMsg* fetch = body->mutable_fetch_keys();
  MetaStoreWire::WriteRange(query.range, fetch->mutable_range());
  if (query.cursor.DataSize() != 0) {
    fetch->set_query_tuple(Bytes(query.cursor));
  }
  // A limit of UINT64_MAX means none and is expressed by leaving the field out: with maxKeys at
  // UINT64_MAX and maxSize at 65536, the message carries max_size alone.
  if (query.maxKeys != kUnlimited) {
    fetch->set_max_keys(query.maxKeys);
  }
  if (query.maxSize != kUnlimited) {
    fetch->set_max_size(query.maxSize);
  }
  std::shared_ptr<const ResponseMessage> response = SendAndAwait(std::move(request), RequestTimeout());
  const MetaStoreResponseMsg& answer = Answer(*response);
  // Tested before the body is read, because protobuf hands out a default message for an absent
  // field, and a wrong answer would pass for an empty range.
  if (answer.type() != MetaStoreResponseMsg::FETCH_DATA_RESPONSE) {
    ORVIK_THROW(InvalidStateException("Incorrect response type for fetch"));
  }
  const FetchKeysResponse& fetched = answer.fetch_keys();
  StageKeyRangeData data = MetaStoreWire::ReadRangeData(response, fetched.data(), TupleOf(fetched.result_tuple()));
  // The hub's store time travels with the data: the synchroniser takes its
  // pull target and the hub's GC time from it.
  const StageStoreTime time = MetaStoreWire::ReadStoreTime(answer);
  FetchResult result(std::move(data));
  result.SetStoreTime(StoreTime{time.start, time.current});
  return result;
}

// Takes an epoch, sends it with the request and acknowledges it when an answer comes, whatever the
// answer's type. An epoch failure is acknowledged only if the observer returns; if the observer
// throws, or the send fails in another way, the method is left without an acknowledgement.
MetaStoreProxy::Response MetaStoreProxy::SendApply(std::unique_ptr<RequestMessage> request) {
  // Without a manager the request goes out with its node, epoch and connection fields unset.
  if (!epochManager_) {
    ORVIK_LOG_DEBUG(GetHost()->GetLogger(), "Sending request without epoch");
    return SendAndAwait(std::move(request), RequestTimeout());
  }
  // Kept alive across the wait: a SetEpochManager meanwhile must not free
  // the manager this request acknowledges.
  const std::shared_ptr<EpochManager> manager = epochManager_;
  // Read once before the wait, so the number acknowledged is the number sent, even if the manager
  // moves on meanwhile.
  const uint64_t epoch = manager->GetEpoch();
  ORVIK_LOG_TRACE(GetHost()->GetLogger(),
                  "Sending request with epoch " << epoch << ", connection: " << manager->GetCurrentEpoch());
  // The same sub-message ApplyData has already filled with entries and store time; these three
  // fields are added to it.
  ApplyDataMsg* apply = request->Envelope().MutableExtension(meta_store_request)->mutable_apply_data();
  apply->set_node_id(manager->GetNodeId());
  apply->set_epoch(epoch);
  apply->set_connection_id(manager->GetCurrentEpoch());
  // This point and the one after the answer lie between the epoch's two
  // saves: a change request can be held there while the disk changes.
  ORVIK_DEBUG_POINT("MetaStoreProxy.Apply.EpochSaved");
  Response response;
  try {
    response = SendAndAwait(std::move(request), RequestTimeout());
  } catch (const EpochServiceException& e) {
    // The observer is expected to end the call with its own exception; the
    // request is not sent again.
    manager->NotifyObserver(GetOriginalExceptionMessage(e));
    manager->AcknowledgeEpoch(epoch);
    // An observer that returns leaves no answer to read: the epoch failure
    // stays the caller's.
    throw;
  }
  ORVIK_DEBUG_POINT("MetaStoreProxy.Apply.Answered");
  manager->AcknowledgeEpoch(epoch);
  return response;
}

// Sends the range with its pairs and the store time, then returns the hub's time and conflict
// flag. The pairs are copied from the iterator's present position onward and the iterator is left
// at its end, so the caller has to position it first, and again before sending the same data once
// more.
ApplyDataResult MetaStoreProxy::ApplyData(StageKeyRangeData* data, const StageStoreTime& time) {
  ORVIK_PROFILE_FUNCTION();
  if (!epochManager_) {
    ORVIK_LOG_WARNING(GetHost()->GetLogger(), "ApplyData() called without EpochManager!");
  }
  auto request = CreateRequest();
  MetaStoreRequestMsg* body = NewBody(*request, MetaStoreRequestMsg::APPLY_DATA_REQUEST);
  ApplyDataMsg* apply = body->mutable_apply_data();
  KeyRangeDataMsg* range = apply->mutable_data();
  MetaStoreWire::WriteRange(data->GetRange(), range->mutable_range());
  // Data without an iterator yields a message with the range and no entries.
  if (StageIterator* pairs = data->GetIterator()) {
    for (; pairs->IsValid(); pairs->MoveNext()) {
      ServiceBaseProto::KeyValueMsg* entry = range->add_entries();
      entry->set_key(Bytes(pairs->GetKey().GetBoxedTuple()));
      entry->set_value(Bytes(pairs->GetValue().GetBoxedTuple()));
    }
  }
  MetaStoreWire::WriteStoreTime(time, apply);
  Response response;
  try {
    response = SendApply(std::move(request));
  } catch (const InvalidStateWithErrorException& e) {
    // Throws on each of its paths, so `response` is set whenever control gets past this block.
    ConvertErrorAndRethrow(e);
  }
  const MetaStoreResponseMsg& answer = Answer(*response);
  if (answer.type() != MetaStoreResponseMsg::APPLY_DATA_RESPONSE) {
    ORVIK_THROW(InvalidStateException("Incorrect response type for apply"));
  }
  ApplyDataResult result;
  result.time = MetaStoreWire::ReadStoreTime(answer);
  // An answer without the apply part counts as having no conflicts.
  result.hasConflicts = answer.has_apply_data() && answer.apply_data().has_conflicts();
  return result;
}

// Turns a hub error into ConflictExtendedException when it carries the conflict extension with at
// least one transaction; otherwise the caller gets a copy of the error that came in.
void MetaStoreProxy::ConvertErrorAndRethrow(const InvalidStateWithErrorException& error) {
  // Gives null for an error without a response as well as for another message type, and both take
  // the branch that throws the error on.
  const auto* response = dynamic_cast<const ResponseMessage*>(error.Response().get());
  if (response == nullptr || !response->Envelope().error().HasExtension(conflict_error)) {
    throw InvalidStateWithErrorException(error);
  }
  const ConflictErrorResponseMsg& report = response->Envelope().error().GetExtension(conflict_error);
  if (report.transactions_size() == 0) {
    ORVIK_LOG_ERROR(GetHost()->GetLogger(), "Received conflict error without any conflicted keys!");
    throw InvalidStateWithErrorException(error);
  }
  ORVIK_THROW(ConflictExtendedException(MetaStoreWire::ReadConflicts(report)));
}

MetaStoreProcResult MetaStoreProxy::InvokeProc(const ProcParams& params) {
  return MetaStoreCommon::UnboxProcResult(InvokeStageProc(params));
}

StageProcResult MetaStoreProxy::InvokeStageProc(const ProcParams& params) {
  ORVIK_PROFILE_FUNCTION();
  auto request = CreateRequest();
  MetaStoreRequestMsg* body = NewBody(*request, MetaStoreRequestMsg::INVOKE_PROCEDURE_REQUEST);
  // Unlike a fetch, a procedure may be called without a read version; the field is then left out.
  if (params.readVersion) {
    MetaStoreWire::WriteRequestVersion(*params.readVersion, body);
  }
  InvokeProcMsg* invoke = body->mutable_invoke_proc();
  invoke->set_proc_name(params.name);
  invoke->set_params(Bytes(params.argument));
  if (params.secondArgument.DataSize() != 0) {
    invoke->set_extra_params(Bytes(params.secondArgument));
  }
  if (params.maxSize != kUnlimited) {
    invoke->set_max_size(params.maxSize);
  }
  if (params.maxKeys != kUnlimited) {
    invoke->set_max_keys(params.maxKeys);
  }
  std::shared_ptr<const ResponseMessage> response = SendAndAwait(std::move(request), RequestTimeout());
  const MetaStoreResponseMsg& answer = Answer(*response);
  if (answer.type() != MetaStoreResponseMsg::INVOKE_PROCEDURE_RESPONSE) {
    ORVIK_THROW(InvalidStateException("Incorrect response type for invoke proc"));
  }
  const InvokeProcResponse& invoked = answer.invoke_proc();
  StageProcResult result;
  result.value = TupleOf(invoked.result());
  // A side effect of any caller's GetVersion call; the result still goes back unchanged. Standing
  // after the type check, it leaves the stored version alone when the answer is of another type.
  if (params.name == kGetVersionProc) {
    // The hub's versions: from now on Versions travel in the form it reads.
    const ServerVersionInfo info = ServerVersionInfo::FromTuple(result.value);
    CurrentKeyStackVersion().store(info.keyStackVersion);
  }
  result.storeTime = MetaStoreWire::ReadStoreTime(answer);
  if (invoked.has_extra_result()) {
    result.secondValue = TupleOf(invoked.extra_result());
  }
  result.results.reserve(static_cast<size_t>(invoked.data_size()));
  for (const KeyRangeDataMsg& data : invoked.data()) {
    // One data set per range, in the order of the answer. Each gets an empty tuple where FetchData
    // passes result_tuple, since a procedure's extra tuple is returned once, in secondValue.
    result.results.push_back(MetaStoreWire::ReadRangeData(response, data, Tuple()));
  }
  return result;
}

// The settings returned by the registration go through the same path as later changes, so both are
// filtered alike.
void MetaStoreProxy::Configure(const ActorRef& configManager) {
  // An observer, not a configurable component: the manager sends the
  // section's own changes to it, and those of "System" to configurable
  // components only, which carry no time-out.
  OnConfigChanged(AwaitCall(*this, GetCurrentPriority(), configManager, &ConfigManagerBase::RegisterObserver,
                            GetHost()->GetName(), std::string(kSettingsSection)));
}

void MetaStoreProxy::OnConfigChanged(const Config::SettingList& settings) {
  // ApplySettings looks the time-out up as a required setting, so a change that does not name it
  // is dropped here and the current value stays.
  if (std::none_of(settings.begin(), settings.end(),
                   [](const Config::Setting& setting) { return setting.name == kTimeoutSetting; })) {
    return;
  }
  ApplySettings(settings);
}

void MetaStoreProxy::ApplySettings(const Config::SettingList& settings) {
  timeoutSeconds_ = Config::GetRequiredUInt32(kTimeoutSetting, settings);
}

// Takes effect for the next apply; one already waiting for its answer finishes with the manager it
// started with. Null makes later applies go out without an epoch.
void MetaStoreProxy::SetEpochManager(std::shared_ptr<EpochManager> manager) { epochManager_ = std::move(manager); }

Actor* CreateMetaStoreProxy(const ActorRef& service, const ActorRef& heartbeatSource,
                            const ActorRef& sessionTokenSource) {
  return new MetaStoreProxy(service, heartbeatSource, sessionTokenSource);
}
