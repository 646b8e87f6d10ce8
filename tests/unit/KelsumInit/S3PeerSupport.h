// The SigV4-checking S3 server of the initialisation tests, started once a
// process with the SDK set up before it, and bucket names that no other test
// process on this machine picks.
#pragma once

#include <atomic>
#include <string>

#include <unistd.h>

#include "KelsumInit/FileSystemInitInfo.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "S3rverPeer.h"

namespace config_test {

inline S3rverPeer& S3Peer() {
  static const bool sdkReady = (AwsSdkManager::InitApi(), true);
  static S3rverPeer peer(ORVIK_S3RVER_LAUNCHER);
  (void)sdkReady;
  return peer;
}

/// "<prefix>-<pid>-<n>", new on each call.
inline std::string NewBucket(const std::string& prefix) {
  static std::atomic<int> next{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

/// A kelsum's parameters for `bucket` on the server over plain HTTP, with
/// no key pair; `more` adds to them or replaces them.
inline FileSystemInitParams S3PeerParams(const std::string& bucket, const FileSystemInitParams& more = {}) {
  FileSystemInitParams params{{"objectStore", "s3"},   {"provider", "aws"},
                              {"region", "us-east-1"}, {"endpoint", S3Peer().Endpoint()},
                              {"protocol", "http"},    {"bucketName", bucket}};
  for (const auto& [name, value] : more) {
    params[name] = value;
  }
  return params;
}

/// The same with the server's access key and `secret`.
inline FileSystemInitParams S3PeerParamsWithPair(const std::string& bucket,
                                                 const std::string& secret = S3rverPeer::kSecretKey,
                                                 const FileSystemInitParams& more = {}) {
  FileSystemInitParams params =
      S3PeerParams(bucket, {{"accessKeyId", S3rverPeer::kAccessKeyId}, {"secretKey", secret}});
  for (const auto& [name, value] : more) {
    params[name] = value;
  }
  return params;
}

/// A store's connection to the server with its access key and `secret`.
inline ObjectStoreProviderConfig S3PeerStoreConfig(const std::string& secret = S3rverPeer::kSecretKey) {
  ObjectStoreProviderConfig config{ObjectStoreConnectionParams{}};
  config.region = "us-east-1";
  config.endpoint = S3Peer().Endpoint();
  config.accessKeyId = S3rverPeer::kAccessKeyId;
  config.secretKey = secret;
  config.useHttps = false;
  return config;
}

}  // namespace config_test
