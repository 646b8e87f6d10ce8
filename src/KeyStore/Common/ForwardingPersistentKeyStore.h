// The forwarding base of wrappers of a persistent key store: the operations
// on the store's files are passed on too.
#pragma once

#include <memory>

#include <boost/filesystem/path.hpp>

#include "KeyStore/Common/ForwardingKeyStore.h"
#include "KeyStore/Common/KeyStore.h"

/// ForwardingKeyStore over PersistentKeyStore: also the operations on the
/// store's files. `Derived::ForwardTarget()` returns a PersistentKeyStore.
template <typename Derived>
class ForwardingPersistentKeyStore : public ForwardingKeyStore<Derived, PersistentKeyStore> {
 public:
  using path = PersistentKeyStore::path;
  using OpenResult = PersistentKeyStore::OpenResult;
  using ResourcePolicy = PersistentKeyStore::ResourcePolicy;

  OpenResult Open(const path& directory, ResourcePolicy policy) override {
    return this->Self().RunForwardedCall([&] { return this->Self().ForwardTarget().Open(directory, policy); });
  }
  void Close() override {
    this->Self().RunForwardedCall([&] { this->Self().ForwardTarget().Close(); });
  }
  void SetCorruptionHandler(const KeyStoreFatalErrorHandler& handler) override {
    this->Self().RunForwardedCall([&] { this->Self().ForwardTarget().SetCorruptionHandler(handler); });
  }
  path GetPath() override {
    return this->Self().RunForwardedCall([&] { return this->Self().ForwardTarget().GetPath(); });
  }
  std::unique_ptr<PersistentKeyStore> CreateReadOnlyClone() const override {
    return this->Self().RunForwardedCall([&] { return this->Self().ForwardTarget().CreateReadOnlyClone(); });
  }
};
