// The access manager of a linked kelsum: the access entries of principals on
// directories in the metadata store, each value sealed for its principal's
// RSA key, read with the crypto the owning user session provides, and the
// merge of a user's and its groups' entries into the user's shares.
//
// Owned by one user session actor and called only from inside it: no locks,
// no threads, no cache. Its store calls suspend that actor (an awaiting
// store), so one operation may interleave with other messages of the actor
// there; nothing is locked between an entry's lookup and an own batch's
// commit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Auth/AccessKvHelper.h"
#include "FileSystem/Auth/AccessManagerBase.h"

class TupleKeyStore;

namespace Auth {

/// The operations over the store; the sealing of values is left to the
/// class below.
class AccessManagerCommon : public PrincipalShareProvider, public AccessManagerBase {
 public:
  /// (principal, directory, name or none, permissions) of one entry.
  using EntryVisitor =
      std::function<void(const PrincipalId&, const FileId&, const std::optional<std::string>&, const Permissions&)>;

  /// Neither is owned; both must outlive the manager. The key prefix follows
  /// the process-wide kelsum version, read now: before it is known this
  /// throws AssertionFailedException "Querying the kelsum version before it
  /// is known.".
  AccessManagerCommon(UserCryptoProvider& provider, TupleKeyStore& store);

  std::vector<AccessEntry> ListShares(const PrincipalId& principal, const RSACryptoBase& crypto) const override;

  void PutAccessEntry(const PrincipalId& principal, const ShareAccess& share,
                      std::shared_ptr<TupleWriteBatch> batch) const override;
  void RevokeAccess(const PrincipalId& principal, const FileId& fileId,
                    std::shared_ptr<TupleWriteBatch> batch) const override;
  std::vector<FileId> RevokePrincipalAccess(const PrincipalId& principal,
                                            std::shared_ptr<TupleWriteBatch> batch) const override;
  void RenameShare(const PrincipalId& principal, const FileId& fileId, const std::string& name) const override;
  AccessEntry GetShareAccess(const PrincipalId& principal, const FileId& fileId) const override;
  ShareInfo GetShareInfo(const FileId& fileId) const override;
  std::vector<ShareInfo> ListShareInfo() const override;
  PrincipalSharePermissions GetPermissions(const std::vector<PrincipalId>& principals) const override;
  SharePermissionsList GetPrincipalShares(const PrincipalId& principal) const override;

  /// The stored form of a plain value for the principal of `crypto`.
  virtual Tuple EncryptAccessValue(const RSACryptoBase& crypto, const ConstTuple& plain) const = 0;
  /// The plain value; CryptoException when `crypto` does not open it.
  virtual Tuple DecryptAccessValue(const RSACryptoBase& crypto, const ConstTuple& stored) const = 0;

  /// The provider's crypto of the principal, accepted only as exactly one
  /// pair of that id with a crypto; anything else throws UserException "Could not get
  /// crypto keys for principal with ID " and the id's text.
  std::shared_ptr<RSACryptoBase> GetPrincipalCrypto(const PrincipalId& principal) const;
  /// DecryptAccessValue; a CryptoException is first logged at warning level
  /// with "Failed to decrypt share with key: " and the key's text.
  Tuple DecryptEntryValue(const ConstTuple& key, const RSACryptoBase& crypto, const ConstTuple& stored) const;
  /// The deletion behind RevokeAccess; values are not read.
  void RevokeAccessInternal(const PrincipalId& principal, const FileId& fileId,
                            std::shared_ptr<TupleWriteBatch> batch) const;
  /// The entries of each listed principal in the order given (an id listed
  /// twice is visited twice), skipping principals the provider has no
  /// crypto for; one provider call for all.
  void VisitPrincipalsAccessEntries(const std::vector<PrincipalId>& principals, const EntryVisitor& visitor) const;
  /// Revokes the listed principals' access to the directory or, without a
  /// list, that of every principal the index records for it, in one own
  /// batch. A principal without access is logged at warning level and
  /// skipped. Without a list and without index entries nothing is written.
  void RevokeShareAccess(const FileId& fileId, std::unique_ptr<std::vector<PrincipalId>> principals) const;

  const AccessKvHelper& GetKeyHelper() const { return keyHelper_; }

 protected:
  using EntryFilter = std::function<bool(const PrincipalId&, const FileId&)>;
  /// Every access entry the filter admits and whose principal the provider
  /// gives crypto for, in key order; the crypto of all principals found is
  /// asked in one call.
  void VisitAccessEntries(const EntryFilter& filter, const EntryVisitor& visitor) const;

 private:
  void TryRevokeAccess(const PrincipalId& principal, const FileId& fileId,
                       const std::shared_ptr<TupleWriteBatch>& batch) const;
  AccessEntry ReadEntry(const ConstTuple& key, const ConstTuple& stored, const RSACryptoBase& crypto) const;
  std::shared_ptr<TupleWriteBatch> BatchOrOwn(const std::shared_ptr<TupleWriteBatch>& batch) const;

  // Set in the constructor, then read-only; not owned.
  UserCryptoProvider& provider_;
  TupleKeyStore& store_;
  AccessKvHelper keyHelper_;
};

/// Seals values with the principal's RSA key piece by piece.
class AccessManager final : public AccessManagerCommon {
 public:
  using AccessManagerCommon::AccessManagerCommon;

  Tuple EncryptAccessValue(const RSACryptoBase& crypto, const ConstTuple& plain) const override;
  Tuple DecryptAccessValue(const RSACryptoBase& crypto, const ConstTuple& stored) const override;

  /// RevokeShareAccess: the listed principals' entries on the directory or,
  /// with an empty pointer, every entry on it.
  void UpdateAccessEntries(const FileId& fileId, std::unique_ptr<std::vector<PrincipalId>> principals) const;
};

/// The principals through which a user holds access (the user and its
/// groups), each with a crypto that opens its entries; the crypto objects
/// must live through the call.
using PrincipalCryptoRefs = std::vector<std::pair<PrincipalId, const RSACryptoBase*>>;

/// The user's shares: every entry of the principals in the order given (a
/// principal without crypto has none), one ShareAccess per directory, its
/// principals in order of appearance and its permissions their union; name
/// and keys are those of the first entry.
ShareAccessList MergePrincipalsAccess(const PrincipalCryptoRefs& principals, const PrincipalShareProvider& manager);

}  // namespace Auth
