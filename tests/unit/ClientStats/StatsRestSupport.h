// What the tests of the statistics handlers share: one local REST service on
// 127.0.0.1 (port 0) that serves the handlers under their route segments,
// its calls over real HTTP, and the reading of a reply: its members as
// numbers, and the order in which the top-level keys were written.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "Rest/RestfulService.h"
#include "RestCall.h"

namespace stats_test {

/// Figures of one record by reply key: booleans as 0 and 1, members of a
/// nested object as "outer.inner".
using Figures = std::map<std::string, uint64_t>;

class StatsService {
 public:
  StatsService() : service_("127.0.0.1", 0, "RestfulService") { service_.Start(); }
  ~StatsService() { service_.Stop(); }

  void Add(const std::string& route, std::shared_ptr<HttpHandlerBase> handler) {
    service_.RegisterHandler(route, std::move(handler));
  }
  void Remove(const std::string& route) { service_.UnregisterHandler(route); }

  RestCallTest::Reply Call(const std::string& method, const std::string& path,
                           const RestCallTest::QueryParameters& parameters = {}) {
    return RestCallTest::Call(service_.GetPort(), method, "/" + path, parameters);
  }

  uint16_t Port() const { return service_.GetPort(); }

 private:
  RestfulService service_;
};

inline Poco::JSON::Object::Ptr Parse(const std::string& body) {
  return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
}

/// The members of a reply as numbers, nested objects flattened; arrays are
/// left out.
inline Figures FiguresOf(const Poco::JSON::Object& object, const std::string& prefix = {}) {
  Figures figures;
  for (const auto& [key, value] : object) {
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
      const Figures inner = FiguresOf(*value.extract<Poco::JSON::Object::Ptr>(), prefix + key + ".");
      figures.insert(inner.begin(), inner.end());
    } else if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
      continue;
    } else if (value.isBoolean()) {
      figures[prefix + key] = value.convert<bool>() ? 1 : 0;
    } else {
      figures[prefix + key] = value.convert<uint64_t>();
    }
  }
  return figures;
}

/// The top-level keys in the order the reply wrote them (members of the
/// outer object stand on lines indented by exactly four blanks).
inline std::vector<std::string> TopLevelKeys(const std::string& body) {
  std::vector<std::string> keys;
  size_t line = 0;
  while (line < body.size()) {
    const size_t end = body.find('\n', line);
    const std::string text = body.substr(line, end == std::string::npos ? std::string::npos : end - line);
    if (text.size() > 5 && text.compare(0, 5, "    \"") == 0) {
      keys.push_back(text.substr(5, text.find('"', 5) - 5));
    }
    if (end == std::string::npos) {
      break;
    }
    line = end + 1;
  }
  return keys;
}

/// Checks a reply against the record read just before and just after it:
/// the same keys, written in ascending byte order, each value between the
/// two readings (counters only grow; a gauge that moved is seen between).
inline void ExpectReplyBetween(const std::string& body, const Figures& before, const Figures& after) {
  const Figures reply = FiguresOf(*Parse(body));
  std::vector<std::string> expectedKeys;
  std::vector<std::string> replyKeys;
  for (const auto& [key, value] : before) {
    expectedKeys.push_back(key);
  }
  for (const auto& [key, value] : reply) {
    replyKeys.push_back(key);
  }
  EXPECT_EQ(replyKeys, expectedKeys) << body;
  const std::vector<std::string> written = TopLevelKeys(body);
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end())) << body;
  for (const auto& [key, low] : before) {
    const auto found = reply.find(key);
    if (found == reply.end()) {
      continue;
    }
    const uint64_t high = after.at(key);
    EXPECT_GE(found->second, std::min(low, high)) << key << " in " << body;
    EXPECT_LE(found->second, std::max(low, high)) << key << " in " << body;
  }
}

}  // namespace stats_test
