// Attribute values are encrypted under the key of the entry they belong to;
// how that key is found depends on the kelsum format version.
#pragma once

#include <memory>

#include "Common/FileId/LinkId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Metadata/KvHelpers/FsCryptoContextBase.h"
#include "Platform/SecureString.h"

/// Holds a reference to the crypto context, which outlives it; used on the
/// context's thread of control. Lookup failures propagate unchanged.
class AttributeCryptoManagerBase {
 public:
  virtual ~AttributeCryptoManagerBase() = default;

  /// V4::AttributeCryptoManager below V4, AttributeCryptoManager from V4 on.
  /// The unknown version is the kelsum context's, which throws
  /// AssertionFailedException "Querying the kelsum version before it is
  /// known." while it is not known.
  static std::unique_ptr<AttributeCryptoManagerBase> Create(FsCryptoContextBase& context, KelsumVersion version);

  /// The key that protects the values of the entry reached through the link.
  virtual SecureString GetCryptoKey(const LinkId& link) const = 0;
};

/// Kelsum versions from V4 on: the key resolved upwards from the entry, with
/// no hints.
class AttributeCryptoManager : public AttributeCryptoManagerBase {
 public:
  explicit AttributeCryptoManager(FsCryptoContextBase& context) : context_(context) {}
  SecureString GetCryptoKey(const LinkId& link) const override;

 private:
  FsCryptoContextBase& context_;  // not owned
};

namespace V4 {

/// Kelsum versions below V4: the key resolved downwards along the parent
/// chain.
class AttributeCryptoManager : public AttributeCryptoManagerBase {
 public:
  explicit AttributeCryptoManager(FsCryptoContextBase& context) : context_(context) {}
  SecureString GetCryptoKey(const LinkId& link) const override;

 private:
  FsCryptoContextBase& context_;  // not owned
};

}  // namespace V4
