// What a user session of a kelsum below format 7 asks of the file system when
// it grants or revokes a share: which entry a path names and which path an
// entry has, whether it is a directory, the keys a share of it carries, and
// the notices of each grant and revocation, so that the file system opens or
// closes the directory for the principal. Served by the file-system actor;
// the session awaits every call.
#pragma once

#include <string>

#include <boost/uuid/uuid.hpp>

#include "Common/FileId/FileId.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"

namespace Auth {

class ShareTargets {
 public:
  virtual ~ShareTargets() = default;
  /// The entry at the path in the current view ("/" and the empty path name
  /// the root); the file system's lookup error (InvalidPathException "The
  /// path is invalid.") when nothing is there.
  virtual FileId GetEntryId(const std::string& path) = 0;
  /// The entry's path in the current view, without a leading "/"; the empty
  /// path for the root. InvalidKeyException for an entry that is gone.
  virtual std::string GetEntryPath(const FileId& id) = 0;
  /// The lookup error of GetEntryId when nothing is at the path.
  virtual bool IsDirectory(const std::string& path) = 0;
  /// The entry's forward key and, when it has one, its backward key; the
  /// permissions are left empty.
  virtual ShareAccess::Access GetShareKeys(const FileId& id) = 0;
  /// The principal gained access to the entry. For an entry that is gone,
  /// InvalidKeyException or nothing done, as the kelsum's format has it.
  virtual void ShareGranted(const FileId& id, const boost::uuids::uuid& principal) = 0;
  /// The principal lost its access; `noShareLeft` when nobody holds the
  /// entry any more. An entry that is gone: as for ShareGranted.
  virtual void ShareRevoked(const FileId& id, const boost::uuids::uuid& principal, bool noShareLeft) = 0;
};

}  // namespace Auth
