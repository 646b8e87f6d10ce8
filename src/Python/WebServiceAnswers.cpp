#include "Python/WebServiceAnswers.h"

#include <utility>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

namespace PythonModule {

namespace {

std::string TextOf(const Poco::JSON::Object::Ptr& object, const std::string& key) {
  return object->get(key).convert<std::string>();
}

std::string OptionalText(const Poco::JSON::Object::Ptr& object, const std::string& key) {
  return object->has(key) ? TextOf(object, key) : std::string();
}

std::vector<std::string> Endpoints(const Poco::JSON::Object::Ptr& object) {
  std::vector<std::string> endpoints;
  if (object->has("hubDataEndpoints")) {
    const Poco::JSON::Array::Ptr array = object->getArray("hubDataEndpoints");
    if (array.isNull()) {
      throw Poco::NullPointerException("\"hubDataEndpoints\" is not an array");
    }
    for (size_t i = 0; i < array->size(); ++i) {
      endpoints.push_back(array->get(static_cast<unsigned int>(i)).convert<std::string>());
    }
  }
  return endpoints;
}

Poco::JSON::Object::Ptr ObjectAt(const Poco::JSON::Array::Ptr& array, size_t index) {
  const Poco::JSON::Object::Ptr object = array->getObject(static_cast<unsigned int>(index));
  if (object.isNull()) {
    throw Poco::NullPointerException("kelsum " + std::to_string(index) + " is not an object");
  }
  return object;
}

KelsumInfo InfoOf(const Poco::JSON::Object::Ptr& object) {
  KelsumInfo info;
  info.id = TextOf(object, "id");
  info.name = TextOf(object, "name");
  info.legacyName = OptionalText(object, "legacyKelsumName");
  info.discoveryServiceEndpoint = OptionalText(object, "discoveryServiceEndpoint");
  info.hubDataEndpoints = Endpoints(object);
  return info;
}

}  // namespace

std::vector<KelsumListEntry> ParseKelsumList(const std::string& body) {
  const Poco::JSON::Array::Ptr array = Poco::JSON::Parser().parse(body).extract<Poco::JSON::Array::Ptr>();
  std::vector<KelsumListEntry> kelsums;
  for (size_t i = 0; i < array->size(); ++i) {
    const Poco::JSON::Object::Ptr object = ObjectAt(array, i);
    KelsumListEntry entry;
    entry.id = TextOf(object, "id");
    entry.name = TextOf(object, "name");
    entry.createdAt = OptionalText(object, "createdAt");
    if (object->has("size") && object->isObject("size")) {
      const Poco::JSON::Object::Ptr size = object->getObject("size");
      if (size->has("totalBytes")) {
        entry.totalBytes = size->get("totalBytes").convert<uint64_t>();
      }
    }
    entry.legacyName = OptionalText(object, "legacyKelsumName");
    entry.discoveryServiceEndpoint = OptionalText(object, "discoveryServiceEndpoint");
    entry.hubDataEndpoints = Endpoints(object);
    kelsums.push_back(std::move(entry));
  }
  return kelsums;
}

KelsumInfo ParseKelsum(const std::string& body) {
  return InfoOf(Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>());
}

}  // namespace PythonModule
