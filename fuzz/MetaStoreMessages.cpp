// fuzz-links: MetaStoreService
// Feeds outside bytes to the client's reading of the hub's metadata-store
// answers: an answer envelope parsed with its extension 201 and the conflict
// report (extension 100 of its error), then everything the metadata-store
// proxy takes from it: the store time in both forms, the fetched ranges and
// their pairs through the proxy's iterator (both ways), a procedure's result
// tuples and ranges, the "GetVersion" record and the conflicted pairs. The
// same bytes are also read as a request envelope and written again. A
// malformed answer may only end in one of the system's exceptions, which
// fails the one call it answers; never in a crash or an overread.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "Common/Kelsum/HubVersionRecord.h"
#include "MetaStore/MetaStoreService/MetaStoreProxyIterator.h"
#include "MetaStore/MetaStoreService/MetaStoreWire.h"
#include "MetaStoreMessages.pb.h"
#include "Service/ServiceBase/ServiceMessages.h"

namespace {

size_t Walk(const std::shared_ptr<const ResponseMessage>& response, const KeyRangeDataMsg& data) {
  size_t total = 0;
  try {
    StageKeyRangeData range = MetaStoreWire::ReadRangeData(response, data, Tuple());
    total += range.GetRange().ToString().size();
  } catch (const std::exception&) {
  }
  MetaStoreProxyIterator pairs(response, data);
  for (pairs.MoveFirst(); pairs.IsValid(); pairs.MoveNext()) {
    // A malformed key or value comes out bad, and only a sound one is read.
    const ConstBoxedKey key = pairs.GetKey();
    const ConstBoxedValue value = pairs.GetValue();
    total += key.IsBad() ? 1 : key.GetBoxedTuple().DataSize();
    total += value.IsBad() ? 1 : value.GetBoxedTuple().DataSize();
    total += value.IsDeleted() ? 1 : 0;
  }
  for (pairs.MoveLast(); pairs.IsValid(); pairs.MovePrev()) {
    const ConstBoxedKey key = pairs.GetKey();
    total += key.IsBad() ? 0 : key.Unbox().DataSize();
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServiceBaseProto::RequestMsg request;
  if (request.ParsePartialFromArray(data, static_cast<int>(size))) {
    (void)request.GetExtension(meta_store_request).IsInitialized();
    (void)request.SerializePartialAsString();
  }

  auto response = std::make_shared<ResponseMessage>();
  if (!response->Envelope().ParsePartialFromArray(data, static_cast<int>(size))) {
    return 0;
  }
  const MetaStoreResponseMsg& answer = response->Envelope().GetExtension(meta_store_response);
  size_t total = 0;
  try {
    const StageStoreTime time = MetaStoreWire::ReadStoreTime(answer);
    total += time.start.GetCounter() == time.current.GetCounter() ? 1 : 0;
  } catch (const std::exception&) {
  }
  total += Walk(response, answer.fetch_keys().data());
  for (const KeyRangeDataMsg& range : answer.invoke_proc().data()) {
    total += Walk(response, range);
  }
  try {
    const std::string& result = answer.invoke_proc().result();
    const ServerVersionInfo info = ServerVersionInfo::FromTuple(ConstTuple(result.data(), result.size()));
    total += info.keyStackVersion;
  } catch (const std::exception&) {
  }
  const ConflictErrorResponseMsg& report = response->Envelope().error().GetExtension(conflict_error);
  if (report.transactions_size() > 0) {
    try {
      for (const BoxedKeyValue& conflict : MetaStoreWire::ReadConflicts(report)) {
        total += conflict.ToString().size();
      }
    } catch (const std::exception&) {
    }
  }
  return total == SIZE_MAX ? 1 : 0;
}
