#include "Telemetry/V6/TelemetryClient.h"

#include <memory>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Actors/CallAsync.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/TupleIteratorAdapters.h"
#include "Telemetry/V6/TelemetryKeyValueHelper.h"

namespace V6 {

namespace {

// The hub's store priority for reads on behalf of other components.
constexpr MessagePriority kFetchPriority = 5;

}  // namespace

TelemetryClient::TelemetryClient(NodeId node, const ActorRef& keyStore, const ActorRef& remoteStore,
                                 bool writeEnabled)
    : remoteStore_(remoteStore), keyStore_(keyStore), node_(node), writeEnabled_(writeEnabled) {}

TelemetryClient::~TelemetryClient() = default;

void TelemetryClient::SendRecords(const TelemetryRecords& records) {
  if (!writeEnabled_) {
    return;
  }
  const ActorRef store = keyStore_;
  std::shared_ptr<TupleWriteBatch> batch =
      AwaitCall(*this, GetCurrentPriority(), store, &TupleKeyStore::CreateWriteBatch);
  for (const auto& [name, value] : records.GetRecords()) {
    const Tuple key = TelemetryKeyValueHelper::MakeKey(node_, name);
    batch->Put(key, value);
  }
  AwaitCall(*this, GetCurrentPriority(), store, &TupleKeyStore::Commit, batch);
}

std::vector<TelemetryRecord> TelemetryClient::GetRecords(std::vector<TelemetryKey> keys) {
  std::vector<FetchQuery> queries;
  queries.reserve(keys.size());
  for (const TelemetryKey& key : keys) {
    const Tuple tuple = TelemetryKeyValueHelper::MakeKey(key.node, key.name);
    // A single-key range of the App index, no limits: the record or nothing.
    FetchQuery& query = queries.emplace_back();
    query.range = BoxedRange(tuple, tuple);
  }

  // Every fetch is in flight before the first answer is awaited.
  const ActorRef remote = remoteStore_;
  std::vector<std::shared_ptr<Future<FetchResult>>> futures;
  futures.reserve(queries.size());
  for (FetchQuery& query : queries) {
    futures.push_back(MakeQueryCall(*this, kFetchPriority, remote, &SyncStore::FetchData, query));
  }
  std::vector<FutureMessageRef> pending(futures.begin(), futures.end());
  AwaitAllFutures(*this, pending.begin(), pending.end());

  std::vector<TelemetryRecord> records;
  records.reserve(futures.size());
  for (const std::shared_ptr<Future<FetchResult>>& future : futures) {
    FetchResult fetched = future->Get(*this);
    UnboxedTupleIteratorAdapter entries(std::move(fetched.GetIteratorSlot()));
    if (entries.GetWrappedIterator() == nullptr || !entries.IsValid()) {
      continue;
    }
    // Only the entry at the start belongs to the asked key.
    const ConstTuple key = entries.GetKey();
    TelemetryRecord record;
    record.name = TelemetryKeyValueHelper::GetMetricName(key);
    record.node = TelemetryKeyValueHelper::GetNodeId(key);
    record.value = Tuple(entries.GetValue());
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace V6
