// The initialiser of kelsums on an S3-compatible store. Before anything of
// the kelsum's configuration is written, every parameter is checked and a
// short-lived store actor ("TemporaryObjectStore") built from the
// parameters creates or checks the bucket; a refused key pair with no proxy
// given is tried again through each proxy that proxy discovery offers for
// the store's endpoint. The login and the configuration writes are the
// flows of FileSystemInitHelper.
#pragma once

#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Common/Logging/Logger.h"
#include "KelsumInit/FileSystemInitializer.h"

class ActorSystem;
struct FileSystemInitParamHelper;

/// Runs on the caller's thread (or resumable actor) and takes no lock. Only
/// one preparation at a time per actor system: the temporary store has a
/// fixed name. The temporary store is stopped before every operation
/// returns, on failure too.
class S3FileSystemInitializer : public FileSystemInitializer {
 public:
  /// `actorSystem` is not owned and must outlive the initialiser.
  S3FileSystemInitializer(ActorSystem* actorSystem, ActorRef config, const boost::uuids::uuid& kelsumId);
  ~S3FileSystemInitializer() override;

  /// With "sandbox" among the parameters the key pair arrives masked
  /// (MakeSandboxParams).
  std::shared_ptr<UserCryptoConfig> Initialize(const ActorRef& userSession,
                                               const FileSystemInitParams& params) override;
  /// After the administrator check, the bucket check with the new
  /// parameters, then the reconfiguration.
  void ChangeParams(const FileSystemInitParams& params, const ActorRef& userSession,
                    const KelsumVersion& version) override;
  /// The permission check in the configured bucket with the pair; writes
  /// nothing and tries no proxy.
  void ValidateObjectStoreCredentials(const ObjectStoreCredentials& credentials) override;
  void StoreObjectStoreCredentials(const ObjectStoreCredentials& credentials) override;
  FileSystemInitInfo GetObjectStoreInfo() const override;

  virtual std::shared_ptr<UserCryptoConfig> DoInitialize(const ActorRef& userSession,
                                                         const FileSystemInitParams& params);
  virtual void DoReconfigure(const FileSystemInitParams& params);
  /// A temporary store actor for the parameters. InternalErrorException
  /// "Missing required parameter for S3 initialization" without "protocol"
  /// or without both "region" and "endpoint"; the storage class's and the
  /// proxy's own exceptions for texts they refuse.
  virtual ActorRef CreateS3Store(ActorSystem* actorSystem, const FileSystemInitParams& params) const;

  /// Creates (mode Initialize) or checks (mode Reconfigure) the bucket with
  /// a temporary store; returns its name.
  std::string PrepareS3Environment(const FileSystemInitParams& params, InitializerMode mode) const;

  /// The parameters with "accessKeyId" and "secretKey" decoded from Base64
  /// and unmasked; InvalidArgumentException "Access and secret key are
  /// required" when either is absent.
  static FileSystemInitParams MakeSandboxParams(const FileSystemInitParams& params);
  /// Masks and unmasks alike: byte i XOR byte (i mod 35) of the mask.
  static std::string UnmaskSandboxValue(const std::string& value);
  /// InvalidArgumentException "Storage class parameter is supported for V6
  /// or newer kelsums only." when a new kelsum below version 6 names a
  /// storage class (even an empty one).
  static void ValidateStorageClassParameterUsage(const FileSystemInitParams& params, const InitializerMode& mode,
                                                 const FileSystemInitParamHelper& paramHelper);

 private:
  struct PreparedParams {
    KelsumVersion version;
    FileSystemInitParams params;
  };

  PreparedParams PrepareParams(const FileSystemInitParams& params, InitializerMode mode) const;
  std::string PrepareBucket(const FileSystemInitParams& params, const ActorRef& store, InitializerMode mode) const;
  /// Empty when no discovered proxy lets the pair in.
  std::string PrepareBucketThroughProxies(const FileSystemInitParams& params, const ActorRef& store,
                                          InitializerMode mode) const;

  Logger logger_;
  ActorSystem* actorSystem_;
  ActorRef config_;
  boost::uuids::uuid kelsumId_;
};
