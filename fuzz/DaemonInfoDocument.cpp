// fuzz-links: Common Platform Rest Poco::JSON Poco::Net Poco::Foundation
// fuzz-sources: src/Daemon/OrvikPortFinder.cpp
// Feeds outside bodies, as another local daemon answers the port finder's
// probe, to the reading of the product version from the information
// document. Whatever the body holds, reading never throws (one broken peer
// must not end a scan), and a version it reads is the document's own number.
#include <cstddef>
#include <cstdint>
#include <string>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "Daemon/OrvikPortFinder.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  Poco::JSON::Object::Ptr document;
  try {
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var value = parser.parse(body);
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
      document = value.extract<Poco::JSON::Object::Ptr>();
    }
  } catch (const Poco::Exception&) {
    return 0;
  }
  const auto major = OrvikPortFinder::MajorVersionOf(document);
  if (major) {
    const auto number = document->getObject("process")->getObject("version")->get("versionMajor");
    Check(number.convert<int64_t>() == *major);
  }
  Check(!OrvikPortFinder::MajorVersionOf(nullptr).has_value());
  return 0;
}
