#include "Telemetry/V3/TelemetryClient.h"

#include <memory>

#include "Actors/ActorCall.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/TupleRange.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "Telemetry/V6/TelemetryKeyValueHelper.h"

namespace V3 {

namespace {

// The hub's store priority for reads on behalf of other components.
constexpr MessagePriority kFetchPriority = 5;

}  // namespace

TelemetryClient::~TelemetryClient() = default;

std::vector<V6::TelemetryRecord> TelemetryClient::GetRecords(std::vector<V6::TelemetryKey> keys) {
  std::vector<TupleRange> ranges;
  ranges.reserve(keys.size());
  for (const V6::TelemetryKey& key : keys) {
    const Tuple tuple = V6::TelemetryKeyValueHelper::MakeKey(key.node, key.name);
    ranges.emplace_back(tuple.GetRange(), tuple.GetRange());
  }
  FetchRangesOptions options;
  options.flag = true;
  VersionVector syncTime;
  const ActorRef remote = remoteStore_;
  std::unique_ptr<RawKeyStoreIterator> entries =
      AwaitCall(*this, kFetchPriority, remote, &KeyStoreUpdater::FetchRanges, ranges, syncTime, options);

  std::vector<V6::TelemetryRecord> records;
  for (; entries && entries->IsValid(); entries->MoveNext()) {
    // A versioned entry holds the plain key nested: after its 32-bit header
    // element when it has one, else after the leading kind byte.
    const ConstTuple stored = entries->GetKey();
    const size_t nested = stored.Get(0).GetType() == TupleElementType::UInt32 ? 2 : 1;
    const MemRange keyBytes = stored.Get(nested).GetMemRange();
    const ConstTuple key(keyBytes);
    V6::TelemetryRecord record;
    record.name = V6::TelemetryKeyValueHelper::GetMetricName(key);
    record.node = V6::TelemetryKeyValueHelper::GetNodeId(key);
    record.value = Tuple(entries->GetValue());
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace V3
