// Tests that run a client of their kelsum in a child process (CrashChild.h)
// hand the child the peers and the root share's keys through the child's
// environment, under names of the test's own prefix, so that the child
// reaches the same hub, bucket and directories as the test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FileStoreChain.h"
#include "FileSystemActorChain.h"

namespace test_support {

/// `bytes` as lower-case hex pairs, as a key travels in an environment.
inline std::string KeyHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char byte : bytes) {
    text += kDigits[static_cast<unsigned char>(byte) >> 4];
    text += kDigits[static_cast<unsigned char>(byte) & 15];
  }
  return text;
}

/// The key KeyHex spelt.
inline SecureString KeyFromHex(std::string_view text) {
  SecureString bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

/// The environment variable `name`; empty when it is not set.
inline std::string EnvironmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

/// The test's own peers and the values that reach them, as both the test
/// and its child take them.
struct ChildKelsumPlace {
  chain_test::ExternalPeers peers;
  /// The directory of the clients' own files.
  fs_test::Path clients;
  ShareAccess root;
};

/// The environment a child needs to reach the hub on `hubPort` (its CA
/// `hubCaPem`), `bucket` of the S3 server at `s3Endpoint` and `root`, with
/// its stores and clients below `directory`; every name starts with
/// `prefix` ("ORVIK_AUDIT_KILL_HUB_PORT", ...).
inline std::vector<std::pair<std::string, std::string>> ChildKelsumEnvironment(
    const std::string& prefix, uint16_t hubPort, const std::string& hubCaPem, const std::string& s3Endpoint,
    const std::string& bucket, const fs_test::Path& directory, const ShareAccess& root) {
  return {{prefix + "HUB_PORT", std::to_string(hubPort)},
          {prefix + "HUB_CA", hubCaPem},
          {prefix + "S3", s3Endpoint},
          {prefix + "BUCKET", bucket},
          {prefix + "DIR", directory.string()},
          {prefix + "ROOT_FWD", KeyHex(root.access.fwdKey)},
          {prefix + "ROOT_BWD", KeyHex(*root.access.bwdKey)}};
}

/// In the child: the place ChildKelsumEnvironment(`prefix`, ...) handed it.
inline ChildKelsumPlace ChildKelsumPlaceFromEnvironment(const std::string& prefix) {
  const fs_test::Path directory(EnvironmentValue(prefix + "DIR"));
  ChildKelsumPlace place;
  place.peers.hubPort = static_cast<uint16_t>(std::stoul(EnvironmentValue(prefix + "HUB_PORT")));
  place.peers.hubCaPem = EnvironmentValue(prefix + "HUB_CA");
  place.peers.s3Endpoint = EnvironmentValue(prefix + "S3");
  place.peers.bucket = EnvironmentValue(prefix + "BUCKET");
  place.peers.bucketMade = true;
  place.peers.storeDirectory = directory / "stores";
  place.clients = directory / "clients";
  place.root = fs_test::NewRootShare();
  place.root.access.fwdKey = KeyFromHex(EnvironmentValue(prefix + "ROOT_FWD"));
  place.root.access.bwdKey = KeyFromHex(EnvironmentValue(prefix + "ROOT_BWD"));
  return place;
}

}  // namespace test_support
