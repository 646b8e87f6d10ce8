// fuzz-links: KeyStoreService
// Feeds outside bytes to the client's reading of the hub's key-store answers:
// an answer envelope parsed with its extension 101, then everything the
// key-store proxy takes from it (the key-store part, the three times, the
// fetched pairs through the proxy's iterator, a procedure's result). A
// malformed answer may only end in one of the system's exceptions, which
// fails the one call it answers; never in a crash or an overread.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "KeyStore/V3/KeyStoreService/KeyStoreProxy.h"
#include "StoreRequestV3.pb.h"

namespace {

void ReadTime(const std::string& bytes) {
  try {
    (void)VersionVector::Deserialize(MemRange(bytes.data(), bytes.size()));
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto response = std::make_unique<ResponseMessage>();
  if (!response->Envelope().ParsePartialFromArray(data, static_cast<int>(size))) {
    return 0;
  }
  const V3::KeyStoreResponseMsg* answer = nullptr;
  try {
    answer = &V3::KeyStoreProxy::ToKeyStoreResponse(*response);
  } catch (const std::exception&) {
    return 0;
  }
  ReadTime(answer->start_time());
  ReadTime(answer->sync_time());
  ReadTime(answer->gc_time());
  const std::string& result = answer->proc_result();
  try {
    const Tuple copy{ConstTuple(result.data(), result.size())};
    (void)copy;
  } catch (const std::exception&) {
  }
  V3::ProxyKeyStoreIterator pairs(std::move(response));
  size_t total = 0;
  for (; pairs.IsValid(); pairs.MoveNext()) {
    total += pairs.GetKey().DataSize() + pairs.GetValue().DataSize();
  }
  pairs.MoveNext();
  pairs.MoveFirst();
  return total == SIZE_MAX ? 1 : 0;
}
