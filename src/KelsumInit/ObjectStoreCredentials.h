// The key pair an object store is reached with.
#pragma once

#include <string>

/// Both fields empty: no credentials were given. A plain value; never
/// written to a log.
struct ObjectStoreCredentials {
  std::string accessKeyId;
  std::string secretKey;

  bool Empty() const { return accessKeyId.empty() && secretKey.empty(); }
  bool operator==(const ObjectStoreCredentials& other) const = default;
};
