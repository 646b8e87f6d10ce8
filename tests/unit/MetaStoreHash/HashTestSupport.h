// The integrity-hash stage over the persistent adapter and a real LMDB file,
// assembled by hand as the store builds it, with the findings it reports
// recorded. Dropping a chain without Close is an unclean stop: the stage
// leaves its record dirty as a killed process would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/Md5Digest.h"
#include "KeyStore/Common/KeyStoreCorruptionError.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStoreHash/MetaStoreHash.h"
#include "AdapterTestSupport.h"

namespace MetaStoreHashTest {

using Finding = std::pair<KeyStoreCorruptionError, std::string>;

/// MD5 of the tuple's bytes XORed into the checksum.
inline void Fold(const ConstTuple& tuple, Digest& checksum) {
  XorDigestInto(MemRange(tuple.Data(), tuple.DataSize()), checksum);
}

/// The checksum of the given pairs, computed independently of the stage.
inline Digest ChecksumOf(const std::vector<std::pair<BoxedKey, BoxedValue>>& pairs) {
  Digest sum{};
  for (const auto& [key, value] : pairs) {
    Fold(key.GetBoxedTuple(), sum);
    Fold(value.GetBoxedTuple(), sum);
  }
  return sum;
}

inline BoxedKey RecordKey() {
  Tuple inner;
  inner.Append(TupleElement(std::string("checksum")));
  return BoxedKey(BoxedIndex::Checksum, inner);
}

/// A record value of the two given elements.
inline BoxedValue RecordValue(const TupleElement& first, const TupleElement& second) {
  Tuple plain;
  plain.Append(first);
  plain.Append(second);
  return BoxedValue(plain);
}

inline BoxedValue RecordValue(const Digest& checksum, uint8_t flag) {
  return RecordValue(TupleElement(MemRange(checksum.data(), checksum.size())), TupleElement(flag));
}

/// The stage and the adapter over one opened LMDB store.
class HashChain {
 public:
  HashChain(std::shared_ptr<KeyStore> store, MetaStoreHashParams&& params)
      : adapter(parent, std::move(store), 0), hash(parent, std::move(params)) {
    hash.SetLinks(nullptr, nullptr, &adapter, nullptr);
    adapter.SetLinks(nullptr, &hash, nullptr, nullptr);
    hash.ConnectStages();
  }
  ~HashChain() {
    hash.ClearLinks();
    adapter.ClearLinks();
  }
  HashChain(const HashChain&) = delete;
  HashChain& operator=(const HashChain&) = delete;

  /// One set through both commit passes, as the store runs them.
  void Commit(MetaStoreUpdates& set) { Commit(std::vector<MetaStoreUpdates*>{&set}); }
  void Commit(const std::vector<MetaStoreUpdates*>& sets) {
    hash.PrepareUpdates(sets);
    hash.CommitUpdates(sets);
  }

  Logger parent{"MetaStore"};
  MetaStoreAdapter adapter;
  MetaStoreHash hash;
};

/// Parameters whose handler appends to `findings`.
inline MetaStoreHashParams ParamsRecording(std::vector<Finding>& findings, bool emptyMetadata,
                                           ExecutableVersion::SemVer creatorVersion = {1, 25, 0}) {
  MetaStoreHashParams params;
  params.emptyMetadata = emptyMetadata;
  params.creator.version = creatorVersion;
  params.corruptionHandler = [&findings](KeyStoreCorruptionError kind, const std::string& text) {
    findings.emplace_back(kind, text);
  };
  return params;
}

}  // namespace MetaStoreHashTest
