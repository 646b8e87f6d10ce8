#include "FileSystem/Auth/AuthIndexBuilder.h"

#include <utility>

#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "FileSystem/Auth/AccessKvHelper.h"

namespace Auth {

MetaStoreIndexBuilder AuthIndexBuilder::GetBuilderFunc() {
  MetaStoreIndexBuilder index;
  index.filter = [](const ConstTuple& key) {
    const KeyRangeBytes range = AuthIndexRange();
    return ConstTuple::Compare(key, range.first, true) >= 0 && ConstTuple::Compare(key, range.second, true) <= 0;
  };
  index.builder = [](const ConstKeyValue& record) -> std::pair<Tuple, Tuple> {
    const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
    if (!IsAccessEntryKey(version, record.GetKey())) {
      return {};
    }
    return {MakeAuthIndexKey(AccessKvHelper::ReadKeyPrincipal(record.GetKey()),
                             AccessKvHelper::ReadKeyFileId(record.GetKey())),
            Tuple()};
  };
  return index;
}

}  // namespace Auth
