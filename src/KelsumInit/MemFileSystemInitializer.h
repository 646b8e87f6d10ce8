// The initialiser of "ram" kelsums, whose blocks live in the in-memory
// object store of the process: no bucket on a service and no real key pair,
// so it checks the parameters, settles the bucket name, puts in a fixed
// placeholder pair and hands everything to the common initialisation flow.
#pragma once

#include <memory>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Common/Logging/Logger.h"
#include "KelsumInit/FileSystemInitializer.h"

/// Runs on the caller's thread (or resumable actor); no lock, no state
/// beyond its references.
class MemFileSystemInitializer : public FileSystemInitializer {
 public:
  /// The pair every in-memory kelsum is initialised with.
  static const ObjectStoreCredentials& PlaceholderCredentials();

  MemFileSystemInitializer(ActorRef config, const boost::uuids::uuid& kelsumId);
  ~MemFileSystemInitializer() override;

  /// The parameter checks of a new kelsum first; the bucket is "bucketName"
  /// when given (even empty), else the store's name from "fileSystemName"
  /// (an empty prefix when absent) and the kelsum id.
  std::shared_ptr<UserCryptoConfig> Initialize(const ActorRef& userSession,
                                               const FileSystemInitParams& params) override;
  /// FileSystemInitHelper::ChangeParams with a check that accepts any pair;
  /// the version is read from the configuration, not taken from here.
  void ChangeParams(const FileSystemInitParams& params, const ActorRef& userSession,
                    const KelsumVersion& version) override;
  /// Any pair works with the in-memory store.
  void ValidateObjectStoreCredentials(const ObjectStoreCredentials& credentials) override;
  void StoreObjectStoreCredentials(const ObjectStoreCredentials& credentials) override;
  /// Type "in-memory"; only the initialised flag, the block size and the
  /// version are filled in.
  FileSystemInitInfo GetObjectStoreInfo() const override;

 private:
  Logger logger_;
  ActorRef config_;
  boost::uuids::uuid kelsumId_;
};
