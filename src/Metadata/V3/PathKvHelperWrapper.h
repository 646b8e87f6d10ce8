// The path records of kelsums below V4 with their secrets sealed and opened
// through the file-system crypto context. An entry has a single key, wrapped
// under its parent's key in its backward record; its name is sealed under the
// parent's key in the forward record and under its own key in the backward
// record, so that the two seals that share the backward record's
// initialisation vector never share a key. The forward key of a name is the
// keyed hash of the lower-cased name under the parent's key: a name and its
// case variants map to one record, found without scanning the directory.
#pragma once

#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/FileId/FileId.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Metadata/FileSystemManagerBase.h"

class FsCryptoContextBase;

namespace V3 {

/// Used on the file-system actor that owns the context; keeps no state.
class PathKvHelperWrapper {
 public:
  /// The context outlives the helper.
  explicit PathKvHelperWrapper(FsCryptoContextBase& context) : context_(context) {}

  Tuple MakeFwdKey(const FileId& parent, const std::string& name) const;
  Tuple MakeFwdValue(const FileId& parent, const std::string& name, const EntryKey& entry) const;
  Tuple MakeBwdValue(const EntryKey& entry, const FileId& parent, const std::string& name,
                     const std::vector<boost::uuids::uuid>& shares) const;
  /// The target sealed under the link entry's own key.
  Tuple MakeLinkValue(const EntryKey& entry, const std::string& target) const;

  /// The parent, the opened name and the entry's ids and type (its key is
  /// not filled). A name that does not hash to the key's token throws
  /// CryptoException "HMAC mismatch.".
  void ParseFwdKeyValue(const ConstTuple& key, const ConstTuple& value, FileId* parent, std::string* name,
                        EntryKey* entry) const;
  /// The entry's ids and opened key, its parent, opened name and shares
  /// (any output may be null).
  void ParseBwdKeyValue(const ConstTuple& key, const ConstTuple& value, EntryKey* entry, FileId* parent,
                        std::string* name, std::vector<boost::uuids::uuid>* shares) const;
  /// The opened target of a link record.
  std::string ParseLinkKeyValue(const ConstTuple& key, const ConstTuple& value) const;

 private:
  FsCryptoContextBase& context_;
};

}  // namespace V3
