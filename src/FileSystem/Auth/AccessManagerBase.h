// What access management offers the user session: the records of shares as
// its reads report them, the provider of principals' RSA crypto that the
// session implements for it, and the two interfaces of the access manager
// (reading one principal's shares; reading and changing every access entry).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/functional/hash.hpp>

#include "Common/FileId/FileId.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Auth/Types/PrincipalTypes.h"

class RSACryptoBase;
class TupleWriteBatch;

namespace Auth {

/// One principal's decrypted access entry. The principal and the directory
/// come from the entry's key, everything else from its value.
struct AccessEntry {
  FileId fileId;
  PrincipalId principalId{};
  /// Absent when the stored name is empty.
  std::optional<std::string> name;
  /// The key material (fwdKey, bwdKey when stored) and the permissions; the
  /// last field is never set here.
  ShareAccess::Access access;
};

/// One share of one principal.
struct SharePermissions {
  FileId fileId;
  std::string path;  ///< left empty here, for the caller to fill
  std::optional<std::string> name;
  Permissions permissions;
};
using SharePermissionsList = std::vector<SharePermissions>;

/// One principal's access to a shared directory.
struct SharePrincipalAccess {
  PrincipalId principalId{};
  // The principal's key: left empty here, for the caller to fill.
  std::string principalName;
  std::string provider;
  PrincipalType type = PrincipalType::User;
  /// The share's name as this principal sees it.
  std::optional<std::string> name;
  Permissions permissions;
};

/// One shared directory and every principal that holds it.
struct ShareInfo {
  FileId fileId;
  std::string path;  ///< left empty here, for the caller to fill
  std::vector<SharePrincipalAccess> principals;
};

using PrincipalSharePermissions = std::unordered_map<PrincipalId, SharePermissionsList, boost::hash<PrincipalId>>;

/// A principal and its RSA crypto object, shared with its provider.
using PrincipalCrypto = std::pair<PrincipalId, std::shared_ptr<RSACryptoBase>>;
using PrincipalCryptoList = std::vector<PrincipalCrypto>;

/// The crypto of principals as the owning user session can use it. Called
/// directly by the access manager, inside the owner's current call.
class UserCryptoProvider {
 public:
  virtual ~UserCryptoProvider() = default;
  /// The listed principals' crypto; a principal without one is left out,
  /// so the answer may be shorter than the request.
  virtual PrincipalCryptoList GetPrincipalCryptos(const std::vector<PrincipalId>& ids) = 0;
  /// The crypto with which the principal's entries are read on behalf of the
  /// root user.
  virtual std::shared_ptr<RSACryptoBase> GetRootUserCrypto(const PrincipalId& id) const = 0;
};

/// The shares of one principal, read with a crypto the caller holds.
class PrincipalShareProvider {
 public:
  virtual ~PrincipalShareProvider() = default;
  /// Every access entry of the principal in store key order, decrypted with
  /// `crypto`. A value `crypto` does not open ends the call with its
  /// CryptoException; nothing is returned.
  virtual std::vector<AccessEntry> ListShares(const PrincipalId& principal, const RSACryptoBase& crypto) const = 0;
};

/// Reading and changing the access entries of a kelsum. A change given a
/// batch only adds to it and its owner commits it; given none, the change
/// makes its own batch and commits it, all or nothing.
class AccessManagerBase {
 public:
  virtual ~AccessManagerBase() = default;

  /// Grants the share to the principal or, when the principal holds it
  /// already, changes only the permissions of the stored entry (its name
  /// and keys stay). Reads fileId, name, access.fwdKey, access.bwdKey and
  /// access.permissions of `share`.
  virtual void PutAccessEntry(const PrincipalId& principal, const ShareAccess& share,
                              std::shared_ptr<TupleWriteBatch> batch) const = 0;
  /// Deletes the principal's entry on the directory; none: throws
  /// InvalidArgumentException "The principal doesn't have this kind of
  /// access!" before any batch is made.
  virtual void RevokeAccess(const PrincipalId& principal, const FileId& fileId,
                            std::shared_ptr<TupleWriteBatch> batch) const = 0;
  /// Deletes every entry of the principal; the directories, in key order.
  virtual std::vector<FileId> RevokePrincipalAccess(const PrincipalId& principal,
                                                    std::shared_ptr<TupleWriteBatch> batch) const = 0;
  /// The share's name for this principal only, in an own batch; the empty
  /// text makes it nameless. No entry: as RevokeAccess.
  virtual void RenameShare(const PrincipalId& principal, const FileId& fileId, const std::string& name) const = 0;
  /// The principal's entry on the directory, read with the provider's root
  /// user crypto; an empty record when there is none.
  virtual AccessEntry GetShareAccess(const PrincipalId& principal, const FileId& fileId) const = 0;
  /// Every principal on the directory whose crypto the provider gives.
  virtual ShareInfo GetShareInfo(const FileId& fileId) const = 0;
  /// Every shared directory, by node id, then counter.
  virtual std::vector<ShareInfo> ListShareInfo() const = 0;
  /// Every requested principal, with an empty list when it holds nothing or
  /// has no crypto.
  virtual PrincipalSharePermissions GetPermissions(const std::vector<PrincipalId>& principals) const = 0;
  /// The principal's shares, when the provider gives its crypto.
  virtual SharePermissionsList GetPrincipalShares(const PrincipalId& principal) const = 0;
};

}  // namespace Auth
