#include "Telemetry/V6/TelemetryClient.h"

#include <memory>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Telemetry/V6/TelemetryKeyValueHelper.h"

namespace V6 {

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

std::vector<TelemetryRecord> TelemetryClient::GetRecords(std::vector<TelemetryKey> /*keys*/) {
  ORVIK_THROW(NotImplementedException("GetRecords is not implemented for V6::TelemetryClient"));
}

}  // namespace V6
