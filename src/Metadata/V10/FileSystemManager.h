// The file-system manager of kelsum formats 5 to 10: the newest format's
// entries (an entry key, a name key, wrapped along both key spaces) with one
// identifier that serves as both LinkId and FileId, so no link record ties
// the two.
#pragma once

#include <utility>

#include "Metadata/FileSystemManager.h"

namespace V10 {

class FileSystemManager final : public FileSystemManagerV6Plus {
 public:
  explicit FileSystemManager(FileSystemManagerParams params);
  ~FileSystemManager() override;

  /// The entry's record only; timed per entry type while profiling is on.
  EntryKey Create(const CreateEntryParams& params) override;
  /// A preset id, or the one generated from the parent and the name, as
  /// both identifiers.
  std::pair<LinkId, FileId> GenerateEntryIds(const CreateEntryParams& params) override;
  Tuple MakeFwdValue(const KvEntryFields& fields) const override;
};

}  // namespace V10
