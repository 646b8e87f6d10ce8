#include "FileSystem/Auth/UserSession/Utils/KelsumListing.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

namespace Auth {

std::optional<std::string> ReadWorkspaceId(const JsonObjectPtr& answer) {
  if (answer.isNull()) {
    return std::nullopt;
  }
  try {
    return answer->get("id").convert<std::string>();
  } catch (const Poco::Exception&) {
    return std::nullopt;
  }
}

FetchedKelsumInfo FindKelsumByName(const JsonArrayPtr& listing, const std::string& kelsumName) {
  // The checked pointers of the JSON library raise its null-pointer error
  // for every shape that is not the listing's.
  FetchedKelsumInfo info;
  for (unsigned i = 0; i < listing->size(); ++i) {
    const Poco::JSON::Object::Ptr element = listing->getObject(i);
    if (element->get("name").convert<std::string>() != kelsumName) {
      continue;
    }
    info.kelsumId = element->get("id").convert<std::string>();
    info.discoveryServiceEndpoint = element->get("discoveryServiceEndpoint").convert<std::string>();
    const Poco::JSON::Array::Ptr endpoints = element->getArray("hubDataEndpoints");
    for (unsigned j = 0; j < endpoints->size(); ++j) {
      const Poco::Dynamic::Var endpoint = endpoints->get(j);
      info.hubDataEndpoints.push_back(endpoint.isString() ? endpoint.extract<std::string>()
                                                          : endpoint.convert<std::string>());
    }
    break;
  }
  return info;
}

}  // namespace Auth
