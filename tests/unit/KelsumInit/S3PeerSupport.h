// The SigV4-checking S3 server of the initialisation tests, started once a
// process with the SDK set up before it, and bucket names that no other test
// process on this machine picks.
#pragma once

#include <atomic>
#include <string>

#include <unistd.h>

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

}  // namespace config_test
