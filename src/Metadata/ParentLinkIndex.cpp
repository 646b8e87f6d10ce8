/*
 * Pairs a key filter with a builder that derives one parent-link key and value from each record it
 * is given, through the node helper.
 */
#include "Metadata/ParentLinkIndex.h"

#include <utility>

#include "Metadata/KvHelpers/NodeKvHelper.h"

MetaStoreIndexBuilder MakeParentLinkIndex(const NodeKvHelper& nodeHelper) {
  MetaStoreIndexBuilder index;
  index.filter = [](const ConstTuple& key) { return KvKeyIsKind30(key); };
  index.builder = [&nodeHelper](const ConstKeyValue& record) -> std::pair<Tuple, Tuple> {
    KeyValue link = nodeHelper.MakeParentLink(record);
    return {std::move(link.key), std::move(link.value)};
  };
  return index;
}
