// A kelsum's object-store provider settings: the connection parameter list
// built from its configuration group, that list parsed into typed form, the
// credential pairs, the bucket name and the bucket's marker object.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Common/Proxy/TcpProxyConfig.h"
#include "ConfigManager/Settings/Fwd.h"
#include "ObjectStore/Interface/ObjectStore.h"

/// The ordered (name, value) pairs that describe a store's provider and
/// connection. A later pair overrides an earlier one of the same meaning; a
/// flag is carried by its presence alone.
using ObjectStoreConnectionParams = ObjectStoreConfig::ConnectionParams;

/// The connection parameters from the settings of one configuration group,
/// with the credential pairs in their client form ("accessKeyId",
/// "secretKey"). A setting that does not exist adds no pair; a flag adds one
/// only when true.
ObjectStoreConnectionParams GetClientConnectionParams(const std::vector<Config::Setting>& settings);
/// (access key id, secret key) from "accessKeyId" and "secretKey"; a missing
/// setting leaves its half empty.
std::pair<std::string, std::string> GetClientCredentials(const std::vector<Config::Setting>& settings);
/// The same from "serverAccessKeyId" and "serverSecretKey".
std::pair<std::string, std::string> GetServerCredentials(const std::vector<Config::Setting>& settings);

/// The parsed parameters. A copyable value; never logged whole (it holds the
/// secret key).
struct ObjectStoreProviderConfig {
  /// Starts from the defaults and applies the pairs in order; unknown names
  /// are skipped. Throws what TcpProxyConfig throws for a bad "proxy" value.
  explicit ObjectStoreProviderConfig(const ObjectStoreConnectionParams& params);

  std::string provider;
  std::string region;
  std::string endpoint;
  std::string accessKeyId;
  std::string secretKey;
  TcpProxyConfig proxy;
  bool useHttps = true;
  bool locationConstraint = false;
  bool virtualAddressing = false;
};

class BucketNameHelper {
 public:
  /// A valid bucket name (lower-case letters, digits and '-', 3 to 63
  /// characters) from a prefix and a kelsum id, the id kept whole and the
  /// prefix cut to fit. InvalidArgumentException for an id too long or too
  /// little to go on; AssertionFailedException should the joined name ever
  /// exceed the limit.
  static std::string ConstructBucketName(std::string prefix, std::string kelsumId);
};

/// The key of the marker object the S3 store keeps under `objectPrefix`.
std::string MakeBucketMarkerKey(const std::string& objectPrefix);
