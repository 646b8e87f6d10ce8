// fuzz-links: Common Platform Poco::JSON Poco::Foundation
// fuzz-sources: src/FileSystem/Auth/UserSession/Utils/KelsumListing.cpp src/WebService/WebServiceAnswer.cpp
// Feeds outside bytes to what the client reads of the web service's
// workspace-configuration answer and kelsum listing. The first line of the
// input is the wanted kelsum name, the rest the answer's body. Whatever
// came, the reading fails only with the JSON library's own errors; a match
// carries the first element of that name, read again here by hand.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "FileSystem/Auth/UserSession/Utils/KelsumListing.h"
#include "FuzzCheck.h"
#include "WebService/WebServiceAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string name = newline == std::string::npos ? std::string() : input.substr(0, newline);
  const std::optional<std::string> body =
      newline == std::string::npos ? std::optional<std::string>(input) : input.substr(newline + 1);

  JsonObjectPtr object;
  try {
    object = WebServiceAnswer::ToObject(body);
  } catch (const Poco::Exception&) {
    // Not a JSON object: the fetcher fails such an answer before the client.
  }
  const std::optional<std::string> id = Auth::ReadWorkspaceId(object);
  Check(!id || (!object.isNull() && object->has("id")));

  JsonArrayPtr listing;
  try {
    listing = WebServiceAnswer::ToArray(body);
  } catch (const Poco::Exception&) {
    return 0;
  }
  try {
    const Auth::FetchedKelsumInfo info = Auth::FindKelsumByName(listing, name);
    if (!info.kelsumId.empty()) {
      bool matched = false;
      for (unsigned i = 0; i < listing->size() && !matched; ++i) {
        const Poco::JSON::Object::Ptr element = listing->getObject(i);
        matched = element->get("name").convert<std::string>() == name;
        if (matched) {
          Check(element->get("id").convert<std::string>() == info.kelsumId);
          Check(element->getArray("hubDataEndpoints")->size() == info.hubDataEndpoints.size());
        }
      }
      Check(matched);
    }
  } catch (const Poco::Exception&) {
    // The JSON library's null-pointer and conversion errors.
  }
  return 0;
}
