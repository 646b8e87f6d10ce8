#include "Metadata/V4/RawFileSystemManager.h"

#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/MetadataQuery.h"

namespace V4 {

namespace {

constexpr size_t kNonceSize = 12;

}  // namespace

bool RawFileSystemManager::ReadParentLink(const FileId& id, FileId* parent, const KvValueOutputs& fields,
                                          std::string* nameTag) const {
  auto links = store_.GetIterator(MakeMetadataQuery(nodeHelper_.MakeParentLinkRange(id)));
  if (!links->IsValid()) {
    return false;
  }
  MutableBuffer tag;
  nodeHelper_.ParseChildKeyWithSuffix(links->GetKey(), parent, nullptr, &tag);
  nodeHelper_.Bwd().ParseValue(links->GetValue(), fields);
  if (nameTag != nullptr) {
    std::string nonce = tag.Size() == 0 ? std::string() : std::string(tag.Data(), tag.Size());
    if (nonce.size() < kNonceSize) {
      nonce.resize(kNonceSize, '\0');
    }
    *nameTag = std::move(nonce);
  }
  return true;
}

}  // namespace V4
