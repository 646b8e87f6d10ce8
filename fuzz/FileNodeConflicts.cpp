// fuzz-links: Metadata MetaStoreCommon KeyStore
// Feeds the values of a conflict on a file's global metadata record to the
// file-node conflict strategy, and of one on a format-3 root-pointer record
// to that format's layout strategy: their value arrives from another client
// through the hub. The first byte picks the format (V5: base rules; V10,
// whose value embeds a base pointer, and V11: extended rules; V3) and which
// side puts or deletes; the second splits the rest into our value and theirs.
// Malformed values may only be refused with KeyValueParseException, the
// tuple iterator's std::out_of_range or ConflictException. An answer is three
// transactions whose last one holds the single winning update of the
// conflict's key.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "Common/Exceptions.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "MetaStore/Common/ConflictResolver.h"
#include "Metadata/FileNodeConflicts.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/V3/FileLayoutConflicts.h"
#include "FuzzCheck.h"

namespace {

struct Format {
  explicit Format(KelsumVersion version)
      : nodes(version < KelsumVersion::V4 ? nullptr : NodeKvHelper::Create(version)),
        layout(ObjectLayout::LayoutKvHelper::Create(version)),
        strategy(version < KelsumVersion::V4
                     ? std::unique_ptr<ResolutionStrategy>(std::make_unique<V3::FileLayoutConflicts>(layout.get()))
                     : CreateFileNodeConflicts(version, nullptr, layout.get(), nodes.get())) {}

  std::unique_ptr<NodeKvHelper> nodes;
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layout;
  std::unique_ptr<ResolutionStrategy> strategy;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Format formats[] = {Format(KelsumVersion(5)), Format(KelsumVersion::V10), Format(KelsumVersion::V11),
                             Format(KelsumVersion::V3)};
  if (size < 2) {
    return 0;
  }
  Format& format = formats[data[0] & 3];
  const size_t rest = size - 2;
  const size_t split = rest == 0 ? 0 : data[1] % (rest + 1);
  const auto* bytes = reinterpret_cast<const char*>(data + 2);
  const Tuple key = format.layout->MakeRootPointerKey(FileId(41, 7));
  KeyValueUpdate ours{(data[0] & 4) != 0 ? KeyStoreOperation::Delete : KeyStoreOperation::Put, key,
                      Tuple(ConstTuple(bytes, split)), Version(1, 10)};
  KeyValueUpdate theirs{(data[0] & 8) != 0 ? KeyStoreOperation::Delete : KeyStoreOperation::Put, key,
                        Tuple(ConstTuple(bytes + split, rest - split)), Version(2, 20)};
  ConflictResolver provider;
  provider.SetConflicts({{ours, theirs}});
  provider.SetOurUpdates({ours});
  provider.SetTheirUpdates({theirs});
  try {
    const std::vector<TransactionUpdates> answer = format.strategy->ResolveConflict(provider);
    Check(answer.size() == 3);
    Check(answer[0].empty());
    Check(answer[2].size() == 1);
    Check(answer[2][0].key.ToString() == key.ToString());
  } catch (const KeyValueParseException&) {
  } catch (const ConflictException&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
