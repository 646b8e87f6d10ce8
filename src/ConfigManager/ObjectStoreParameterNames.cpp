#include "ConfigManager/ObjectStoreParameterNames.h"

#include <string>
#include <unordered_set>

bool IsObjectStoreParameterName(const std::string& name) {
  // Built once, thread-safely, on the first call.
  static const std::unordered_set<std::string> kNames = {
      "accessKeyId",        "secretKey",         "provider",   "region", "endpoint",     "protocol",
      "locationConstraint", "virtualAddressing", "bucketName", "proxy",  "objectPrefix",
  };
  return kNames.contains(name);
}
