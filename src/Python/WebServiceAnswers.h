// The web service's answers about kelsums as the module's service-account
// client reads them: a workspace's listing and one kelsum. Outside input:
// whatever the body holds, a reading either succeeds or throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace PythonModule {

/// One kelsum of a listing; absent optional keys leave their defaults.
struct KelsumListEntry {
  std::string id;
  std::string name;
  std::string legacyName;
  std::string createdAt;
  uint64_t totalBytes = 0;
  std::string discoveryServiceEndpoint;
  std::vector<std::string> hubDataEndpoints;
};

struct KelsumInfo {
  std::string id;
  std::string name;
  std::string legacyName;
  std::string discoveryServiceEndpoint;
  std::vector<std::string> hubDataEndpoints;
};

/// The listing's kelsums in response order: each element an object with
/// "id" and "name" (numbers as their decimal text); "createdAt",
/// "size"."totalBytes", "legacyKelsumName", "discoveryServiceEndpoint" and
/// "hubDataEndpoints" (an array) when present. Anything else throws the JSON
/// library's exception.
std::vector<KelsumListEntry> ParseKelsumList(const std::string& body);
/// One kelsum object, read as a listing's element without its creation time
/// and size.
KelsumInfo ParseKelsum(const std::string& body);

}  // namespace PythonModule
