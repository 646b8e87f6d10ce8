// The indices the client's metadata cache fetches whole: the kelsum's
// settings (index 7) and index 6. A node that has never synchronised reads
// its kelsum's settings before the synchronisation starts, so a miss in one
// of them must bring the whole index from the hub, not the one key asked for.
#include <cstdint>
#include <vector>

#include "Actors/ActorCall.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/MetadataHost/MetadataServicesHost.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"

namespace {

/// The request of the whole index `index` when the first range asked for
/// lies in it (its start key's first element is that index number); no
/// request otherwise.
MetaStoreCacheControl::RequestBuilder WholeIndexBuilder(uint8_t index) {
  return [index](const std::vector<TupleRange>& ranges, uint32_t /*figure*/) {
    FetchRequest<TupleRange> request;
    if (ranges.empty()) {
      return request;
    }
    const ConstTuple start(ranges.front().start.GetRange());
    if (!start.IsValid() || start.Size() == 0 || start.Get(0).GetType() != TupleElementType::UInt8 ||
        start.Get(0).GetUInt8() != index) {
      return request;
    }
    Tuple first;
    first.Append(TupleElement(index)).Append(TupleElement::Min());
    Tuple last;
    last.Append(TupleElement(index)).Append(TupleElement::Max());
    request.range = TupleRange(first.GetRange(), last.GetRange());
    request.kind = 1;
    return request;
  };
}

}  // namespace

void FileSystemClient::RegisterFullIndexCaching() {
  for (const uint8_t index : {uint8_t{7}, uint8_t{6}}) {
    CallExternal(0, host_->GetKeyStore(), &MetaStoreCacheControl::RegisterRequestBuilder, WholeIndexBuilder(index));
  }
}
