#include "HubMetaStoreService.h"

#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Kelsum/HubVersionRecord.h"
#include "ConfigManager/Settings/Setting.h"
#include "HubKelsumCounters.h"
#include "HubRequestChecks.h"
#include "MetaStore/Common/ConflictExtendedException.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/Common/VersionState.h"
#include "MetaStore/Interface/MetaStoreProcContext.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreParams.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "MetaStore/Interface/SnapshotRecords.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreBuilder.h"
#include "MetaStore/MetaStoreService/MetaStoreWire.h"
#include "MetaStore/MetaStoreSynchronizer/ServerSynchronizer.h"
#include "MetaStoreMessages.pb.h"

namespace TestHub {

namespace {

const char kGetVersionProc[] = "GetVersion";

std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

// Request bytes that must hold one encoded tuple.
Tuple TupleOf(const std::string& bytes) {
  const ConstTuple tuple(bytes);
  if (!bytes.empty() && !tuple.IsValid()) {
    ORVIK_THROW(InvalidArgumentException("Malformed tuple in request"));
  }
  return Tuple(tuple);
}

// Bytes that must hold one boxed key.
bool IsBoxedKey(const std::string& bytes) {
  const ConstTuple tuple(bytes);
  return tuple.IsValid() && !ConstBoxedKey::Parse(tuple).IsBad();
}

BoxedRange RangeOf(const KeyRangeMsg& message) {
  if (!IsBoxedKey(message.begin_key()) || !IsBoxedKey(message.end_key())) {
    ORVIK_THROW(InvalidArgumentException("Malformed range in request"));
  }
  return MetaStoreWire::ReadRange(message);
}

// A Version of the request in whichever form it came; the zero Version when
// it carries none.
Version RequestVersion(const MetaStoreRequestMsg& body) {
  if (body.has_version()) {
    return MetaStoreWire::Read(body.version());
  }
  if (body.has_version_packed()) {
    return MetaStoreWire::Unpack(body.version_packed());
  }
  return Version();
}

StageStoreTime ApplyTime(const ApplyDataMsg& apply) {
  if (apply.has_start_time() && apply.has_current_time()) {
    return StageStoreTime(MetaStoreWire::Read(apply.start_time()), MetaStoreWire::Read(apply.current_time()));
  }
  if (apply.has_start_time_packed() && apply.has_current_time_packed()) {
    return StageStoreTime(MetaStoreWire::Unpack(apply.start_time_packed()),
                          MetaStoreWire::Unpack(apply.current_time_packed()));
  }
  ORVIK_THROW(InvalidArgumentException("Unable to deserialize message time."));
}

void AddEntries(StageIterator* entries, KeyRangeDataMsg* message) {
  if (entries == nullptr) {
    return;
  }
  for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
    ServiceBaseProto::KeyValueMsg* entry = message->add_entries();
    entry->set_key(Bytes(entries->GetKey().GetBoxedTuple()));
    entry->set_value(Bytes(entries->GetValue().GetBoxedTuple()));
  }
}

void WriteRangeData(FetchResult& result, KeyRangeDataMsg* message) {
  MetaStoreWire::WriteRange(result.GetRequestedRange(), message->mutable_range());
  AddEntries(result.GetIterator(), message);
  if (result.GetRange() != result.GetRequestedRange()) {
    MetaStoreWire::WriteRange(result.GetRange(), message->mutable_narrowed_range());
  }
}

// The pairs a client sent, copied, as the slice the store applies.
StageKeyRangeData SliceOf(const KeyRangeDataMsg& data) {
  std::vector<BoxedKeyValue> entries;
  entries.reserve(static_cast<size_t>(data.entries_size()));
  for (const ServiceBaseProto::KeyValueMsg& entry : data.entries()) {
    const ConstTuple key(entry.key());
    const ConstTuple value(entry.value());
    if (!IsBoxedKey(entry.key()) || !value.IsValid() || ConstBoxedValue::Parse(value).IsBad()) {
      ORVIK_THROW(InvalidArgumentException("Malformed pair in request"));
    }
    entries.emplace_back(key, value);
  }
  return StageKeyRangeData(
      RangeOf(data.range()),
      std::make_unique<StagePersistentIterator>(std::move(entries), IteratorLimiter::Limits{UINT64_MAX, UINT64_MAX}),
      Tuple());
}

}  // namespace

std::unique_ptr<MetaStore> CreateHubMetaStore(std::shared_ptr<KeyStore> keyStore, TimeSourcePtr time) {
  MetaStoreParams params;
  params.keyStore = std::move(keyStore);
  params.nodeId = HubNodeId;
  std::unique_ptr<MetaStore> store = CreateServerMetaStore(params);
  store->FindStageInterface<ServerSynchronizer>()->SetTime(std::move(time));
  return store;
}

MetaStoreService::MetaStoreService(KeyStackVersion keyStackVersion, std::shared_ptr<KeyStore> keyStore,
                                   MetaStoreGCOptions gc, MetaStoreSnapshotOptions snapshots,
                                   KeyStackVersion announcedKeyStack, ChangeEpochCheck epochs,
                                   AnsweredStoreTime answeredTime, LayoutGCOptions layouts, bool counters)
    : ServiceBase(keyStackVersion, 100),
      store_(CreateHubMetaStore(std::move(keyStore), gc.time)),
      gc_(gc),
      snapshots_(snapshots),
      announcedKeyStack_(announcedKeyStack),
      epochs_(std::move(epochs)),
      answeredTime_(std::move(answeredTime)),
      layoutOptions_(std::move(layouts)),
      keepCounters_(counters) {}

MetaStoreService::~MetaStoreService() = default;

void MetaStoreService::OnStart() {
  ServiceBase::OnStart();
  store_->Open();
  store_->OnConfigChanged({Config::Setting("Snapshots.Enabled", uint32_t{snapshots_.enabled ? 1U : 0U}),
                           Config::Setting("FsMigration.Snapshot", snapshots_.protectedSnapshotId)});
  // A later message of its own, where a deletion may yield between batches.
  static_cast<void>(
      MakeQueryCall(*this, GetCurrentPriority(), GetSelf().lock(), &SnapshotCleanup::RemoveStaleSnapshots));
  const KeyStackVersion keyStack = announcedKeyStack_ != KeyStackUnknown ? announcedKeyStack_ : GetKeyStackVersion();
  store_->RegisterProcedure(kGetVersionProc, [keyStack](MetaStoreProcContext* context, const ProcParams&) {
    context->SetResult(ServerVersionInfo(keyStack, UnknownSemVer).ToTuple());
  });
  if (keepCounters_) {
    counters_ = std::make_unique<KelsumCounters>(*store_);
    counters_->Recount();
    store_->Flush();
  }
  if (gc_.retentionPeriodMs != 0 || gc_.markerIntervalMs != 0) {
    // In this turn, so that the schedule's first iteration goes to this
    // actor.
    store_->OnConfigChanged({Config::Setting("MetaStore.RetentionPeriod", gc_.retentionPeriodMs),
                             Config::Setting("MetaStore.MarkerInterval", gc_.markerIntervalMs)});
  }
  if (layoutOptions_.objectStore != nullptr) {
    layouts_ = std::make_unique<HubLayoutCollector>(*store_, layoutOptions_);
    if (layoutOptions_.periodMs != 0) {
      (void)CallAsyncDelayed(*this, 0, static_cast<int64_t>(layoutOptions_.periodMs), GetSelf().lock(),
                             &LayoutGCControl::RunScheduledLayoutGC);
    }
  }
}

LayoutGCResult MetaStoreService::CollectLayouts() {
  if (layouts_ == nullptr) {
    return {};
  }
  layoutPassRunning_ = true;
  ScopedAction running([this] { layoutPassRunning_ = false; });
  return layouts_->Collect();
}

void MetaStoreService::RunScheduledLayoutGC() {
  (void)CallAsyncDelayed(*this, 0, static_cast<int64_t>(layoutOptions_.periodMs), GetSelf().lock(),
                         &LayoutGCControl::RunScheduledLayoutGC);
  if (layoutPassRunning_) {
    return;
  }
  try {
    CollectLayouts();
  } catch (const ActorStoppedException&) {
    // The hub is stopping.
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(GetHost()->GetLogger(), "Layout GC pass failed: " << e.what());
  }
}

void MetaStoreService::OnStop() {
  // The base waits for requests in flight, which still use the store.
  ServiceBase::OnStop();
  store_->Close();
}

StoreTime MetaStoreService::Answered(const StoreTime& time) const {
  return answeredTime_ ? answeredTime_(time) : time;
}

void MetaStoreService::HandleRequest(std::unique_ptr<RequestMessage> request) {
  if (!request->Envelope().HasExtension(meta_store_request)) {
    ORVIK_THROW(InvalidArgumentException("Unsupported message type"));
  }
  const MetaStoreRequestMsg& body = request->Envelope().GetExtension(meta_store_request);
  if (!body.has_type()) {
    // An unknown type number parses as no type at all.
    ORVIK_THROW(InvalidArgumentException("Unsupported metadata-store request"));
  }
  auto response = std::make_unique<ResponseMessage>(*request);
  MetaStoreResponseMsg* answer = response->Envelope().MutableExtension(meta_store_response);
  switch (body.type()) {
    case MetaStoreRequestMsg::FETCH_DATA_REQUEST: {
      answer->set_type(MetaStoreResponseMsg::FETCH_DATA_RESPONSE);
      const FetchKeysMsg& fetch = body.fetch_keys();
      FetchQuery query(RangeOf(fetch.range()), kNoSnapshotId, fetch.has_max_keys() ? fetch.max_keys() : UINT64_MAX,
                       fetch.has_max_size() ? fetch.max_size() : UINT64_MAX);
      query.cursor = TupleOf(fetch.query_tuple());
      query.since = RequestVersion(body);
      FetchResult result = store_->FetchData(query);
      FetchKeysResponse* fetched = answer->mutable_fetch_keys();
      WriteRangeData(result, fetched->mutable_data());
      if (result.GetTuple().DataSize() != 0) {
        fetched->set_result_tuple(Bytes(result.GetTuple()));
      }
      MetaStoreWire::WriteStoreTime(Answered(result.GetStoreTime()), answer);
      break;
    }
    case MetaStoreRequestMsg::APPLY_DATA_REQUEST: {
      answer->set_type(MetaStoreResponseMsg::APPLY_DATA_RESPONSE);
      const ApplyDataMsg& apply = body.apply_data();
      if (epochs_ && apply.has_epoch()) {
        if (const std::optional<std::string> refusal =
                epochs_(apply.node_id(), apply.epoch(), apply.connection_id())) {
          Reply(EpochRefusal(*request, *refusal), *request);
          return;
        }
      }
      StageKeyRangeData slice = SliceOf(apply.data());
      const StageStoreTime time = ApplyTime(apply);
      std::optional<KelsumCounters::Change> change;
      if (counters_ != nullptr) {
        change = counters_->Measure(slice);
      }
      const auto settle = [&] {
        if (change) {
          counters_->Settle(*change);
        }
      };
      ApplyDataResult result;
      try {
        result = store_->ApplyData(&slice, time);
      } catch (const ConflictExtendedException& conflict) {
        // What was applied before the conflict stays, as on the real hub,
        // and counts.
        settle();
        store_->Flush();
        auto refusal = std::make_unique<ResponseMessage>(*request);
        ServiceBaseProto::ResponseError* error = refusal->Envelope().mutable_error();
        error->set_status(ServiceBaseProto::ResponseError::INVALID_STATE);
        error->set_message(GetOriginalExceptionMessage(conflict));
        ConflictedTransactionMsg* transaction = error->MutableExtension(conflict_error)->add_transactions();
        for (const BoxedKeyValue& pair : conflict.GetConflicts()) {
          ServiceBaseProto::KeyValueMsg* entry = transaction->add_entries();
          entry->set_key(Bytes(pair.GetKey().GetBoxedTuple()));
          entry->set_value(Bytes(pair.GetValue().GetBoxedTuple()));
        }
        Reply(std::move(refusal), *request);
        return;
      } catch (...) {
        settle();
        store_->Flush();
        throw;
      }
      settle();
      store_->Flush();
      answer->mutable_apply_data()->set_has_conflicts(result.hasConflicts);
      MetaStoreWire::WriteStoreTime(Answered(result.time), answer);
      break;
    }
    case MetaStoreRequestMsg::INVOKE_PROCEDURE_REQUEST: {
      answer->set_type(MetaStoreResponseMsg::INVOKE_PROCEDURE_RESPONSE);
      const InvokeProcMsg& invoke = body.invoke_proc();
      ProcParams params(invoke.proc_name(), TupleOf(invoke.params()), TupleOf(invoke.extra_params()));
      if (invoke.has_max_size()) {
        params.maxSize = invoke.max_size();
      }
      if (invoke.has_max_keys()) {
        params.maxKeys = invoke.max_keys();
      }
      if (body.has_version() || body.has_version_packed()) {
        params.readVersion = RequestVersion(body);
      }
      // A procedure that only reads (the hub and sync times every client
      // asks for at start) has nothing to make durable: only one that
      // committed is flushed before its answer.
      const uint64_t commitsBefore = store_->GetKeyStoreStats().commits;
      StageProcResult result = store_->InvokeStageProc(params);
      if (store_->GetKeyStoreStats().commits != commitsBefore) {
        store_->Flush();
      }
      InvokeProcResponse* invoked = answer->mutable_invoke_proc();
      invoked->set_result(Bytes(result.value));
      if (result.secondValue.DataSize() != 0) {
        invoked->set_extra_result(Bytes(result.secondValue));
      }
      for (FetchResult& data : result.results) {
        WriteRangeData(data, invoked->add_data());
      }
      MetaStoreWire::WriteStoreTime(Answered(result.storeTime), answer);
      break;
    }
  }
  Reply(std::move(response), *request);
}

bool MetaStoreService::PerformGC(uint64_t iteration) {
  const bool ran = store_->PerformGC(iteration);
  store_->Flush();
  return ran;
}

std::string MetaStoreService::ServePrincipalRequest(const std::string& body, const std::string& login,
                                                    const std::string& provider, uint64_t pageSize) {
  bool changed = false;
  std::string answer = TestHub::ServePrincipalRequest(*store_, body, login, provider, pageSize, &changed);
  if (changed) {
    store_->Flush();
  }
  return answer;
}

std::optional<ScramRecord> MetaStoreService::GetStoredScramRecord(const std::string& login) {
  return TestHub::StoredScramRecord(*store_, login);
}

std::vector<Tuple> MetaStoreService::GetLiveKeys(Tuple begin, Tuple end) {
  std::vector<Tuple> keys;
  const std::unique_ptr<IteratorBase<ConstTuple>> records =
      store_->GetIterator(KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId));
  for (; records->IsValid(); records->MoveNext()) {
    keys.emplace_back(records->GetKey());
  }
  return keys;
}

std::vector<HubRecord> MetaStoreService::GetRecords() {
  std::vector<HubRecord> records;
  FetchResult fetched =
      store_->FetchData(FetchQuery(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  StageIterator* entries = fetched.GetIterator();
  if (entries == nullptr) {
    return records;
  }
  for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
    const ConstBoxedValue value = entries->GetValue();
    records.push_back(HubRecord{Tuple(entries->GetKey().Unbox()), Tuple(value.Unbox()),
                                value.GetThirdElement().value_or(Version()), IsVerLive(value)});
  }
  return records;
}

uint64_t MetaStoreService::GetFlushCount() { return store_->GetMetaStorePerf().storeStats.flushCount; }

MetaStoreGCPerf MetaStoreService::GetGCPerf() const { return store_->GetGCPerf(); }

SnapshotList MetaStoreService::CreateSnapshot(const std::string& label) {
  SnapshotList list = store_->CreateSnapshot(label);
  store_->Flush();
  return list;
}

SnapshotList MetaStoreService::CreateScheduledSnapshot(const std::string& label,
                                                       const boost::uuids::uuid& scheduleId) {
  SnapshotList list = store_->CreateScheduledSnapshot(label, scheduleId);
  store_->Flush();
  return list;
}

SnapshotList MetaStoreService::DeleteSnapshot(uint32_t id) {
  // What a failed deletion committed (the record marked, batches of copies
  // moved) stays, as the store leaves it for its cleanup.
  SnapshotList list;
  try {
    list = store_->DeleteSnapshot(id);
  } catch (...) {
    store_->Flush();
    throw;
  }
  store_->Flush();
  return list;
}

SnapshotList MetaStoreService::ListSnapshots() { return store_->ListSnapshots(); }

SnapshotStats MetaStoreService::GetSnapshotStats() const { return store_->GetSnapshotStats(); }

void MetaStoreService::RemoveStaleSnapshots() {
  store_->RemoveStaleSnapshots();
  store_->Flush();
}

void MetaStoreService::RegisterFetchProcedure(const std::string& name, Procedure procedure) {
  store_->RegisterFetchProcedure(name, std::move(procedure));
}

void MetaStoreService::RegisterProcedure(const std::string& name, Procedure procedure) {
  store_->RegisterProcedure(name, std::move(procedure));
}

void MetaStoreService::RegisterIndex(const MetaStoreIndexBuilder& builder) { store_->RegisterIndex(builder); }

MetaStoreProcResult MetaStoreService::InvokeProc(const ProcParams& params) {
  const uint64_t commitsBefore = store_->GetKeyStoreStats().commits;
  MetaStoreProcResult result = store_->InvokeProc(params);
  if (store_->GetKeyStoreStats().commits != commitsBefore) {
    store_->Flush();
  }
  return result;
}

}  // namespace TestHub
