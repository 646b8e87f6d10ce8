// The checks and the local writes of principal changes over a tuple store
// that holds a kelsum's principal records: before a change is made, its keys
// have their kinds and the records it needs exist (or, for a creation, do
// not), and a user joins only groups of its own identity provider; each
// change is then written in one batch, so a failed check or write leaves the
// store as it was.
#pragma once

#include <memory>
#include <string>

#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/ConstTuple.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/Common/TupleRange.h"

namespace Auth::V6 {

/// Holds no lock and no state of its own: one operation at a time, on the
/// thread that owns the store. The store is not owned and must outlive it.
/// Failures are InvalidArgumentException for a malformed argument ("Empty
/// key", "Empty value", "Unexpected principal key: " and the key's text, and
/// the same for scram and membership keys) and UserException for a record
/// that is missing or present against expectation ("Expected principal to
/// exist: ", "Expected principal to not exist: ", with the key's text) or
/// providers that differ ("The user and the group have different
/// providers!").
class PrincipalHelper {
 public:
  PrincipalHelper(std::shared_ptr<const PrincipalKeyValueHelperBase> helper, TupleKeyStore* store);

  void ValidateNonEmptyKeyValue(const ConstKeyValue& pair) const;
  /// An empty key passes; a key with an empty value does not.
  void ValidateNonEmptyValue(const ConstKeyValue& pair) const;
  void ValidateNonEmptyKey(const ConstTuple& key) const;
  void ValidateKeyPrincipal(const ConstTuple& key) const;
  /// An empty key passes.
  void ValidateKeyScram(const ConstTuple& key) const;
  void ValidateKeyMembership(const ConstTuple& key) const;
  /// An iterator standing on the record with exactly this key.
  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> GetPrincipalIterator(const ConstTuple& key) const;
  void ValidatePrincipalNotExists(const ConstTuple& key) const;
  /// The empty provider and "orvik" are the kelsum's own; any other provider
  /// matches only itself. Compared lower-cased.
  static void ValidateIsSameProvider(const std::string& userProvider, const std::string& groupProvider);

  void ValidateCreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram) const;
  void ValidateUpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram) const;
  void ValidateDeletePrincipal(const ConstTuple& key) const;
  /// Both principals exist and share their provider; the value is not read.
  void ValidateAddMembership(const ConstKeyValue& membership) const;
  void ValidateRemoveMembership(const ConstTuple& key) const;

  /// Each one batch. A non-empty additional key is put with an empty value
  /// into the same batch.
  void PutPrincipalRecords(const ConstKeyValue& principal, const ConstKeyValue& scram,
                           const ConstTuple& additionalKey) const;
  void PutMembershipRecord(const ConstKeyValue& membership, const ConstTuple& additionalKey) const;
  void DeleteMembershipRecord(const ConstTuple& key, const ConstTuple& additionalKey) const;
  /// The principal record, its SCRAM record, every key of `clear` (nothing
  /// when both its bounds are empty) and every membership naming the
  /// principal as user or as group.
  void DeletePrincipalRecords(const ConstTuple& key, const TupleRange& clear) const;

 private:
  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> ExactIterator(const ConstTuple& key) const;
  std::string ProviderOf(const boost::uuids::uuid& id) const;

  std::shared_ptr<const PrincipalKeyValueHelperBase> helper_;
  TupleKeyStore* store_;
};

}  // namespace Auth::V6
