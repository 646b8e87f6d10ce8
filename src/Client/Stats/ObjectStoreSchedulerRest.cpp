#include "Client/Stats/ObjectStoreSchedulerRest.h"

#include <cstdint>
#include <ostream>
#include <vector>
#include <utility>

#include <boost/lexical_cast.hpp>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "ObjectStore/ObjectStoreScheduler/CongestionControl.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"

namespace {

Poco::JSON::Array::Ptr Latencies(const OperationStats& stats) {
  Poco::JSON::Array::Ptr bands = new Poco::JSON::Array;
  const std::vector<uint64_t>& counts = stats.latencies.Counts();
  for (size_t band = 0; band < counts.size(); ++band) {
    bands->set(static_cast<unsigned int>(band), counts[band]);
  }
  return bands;
}

/// The scheduler changes a limiter only for a maximum, or for an addend and
/// a factor together; a record with neither would change nothing.
bool Applies(const ObjectStoreSchedulerConfig& config) {
  return config.maxRequests || (config.increaseAddend && config.decreaseFactor);
}

}  // namespace

ObjectStoreSchedulerRest::ObjectStoreSchedulerRest(ActorRef scheduler) : scheduler_(std::move(scheduler)) {}

ObjectStoreSchedulerRest::~ObjectStoreSchedulerRest() = default;

void ObjectStoreSchedulerRest::HttpGet(const std::string& path, const HttpHeaders& headers,
                                       const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  if (path == "info") {
    GetInfo(out);
  } else if (path == "perf") {
    GetPerformance(out);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void ObjectStoreSchedulerRest::HttpPut(const std::string& path, const HttpHeaders& headers,
                                       const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  if (path == "config") {
    SetConfig(parameters);
  } else if (path == "up") {
    CallExternal(0, scheduler_, &ObjectStoreSchedulerBase::Connect);
  } else if (path == "down") {
    CallExternal(0, scheduler_, &ObjectStoreSchedulerBase::Disconnect);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void ObjectStoreSchedulerRest::GetInfo(std::ostream* out) {
  const ObjectStoreInfo info = CallExternal(0, scheduler_, &ObjectStoreSchedulerBase::GetInfo);
  // No options: the members come out in ascending byte order of their keys.
  Poco::JSON::Object object;
  object.set("accessible", info.accessible);
  // Widened so that the levels are written as numbers, never characters.
  object.set("getLatencyThreshold", static_cast<unsigned int>(info.getLatencyLevel));
  object.set("getRateLimit", info.getWindow);
  object.set("putLatencyThreshold", static_cast<unsigned int>(info.putLatencyLevel));
  object.set("putRateLimit", info.putWindow);
  object.stringify(*out, 4);
}

void ObjectStoreSchedulerRest::GetPerformance(std::ostream* out) {
  const ObjectStorePerformance p = CallExternal(0, scheduler_, &ObjectStoreSchedulerBase::GetPerformance);
  Poco::JSON::Object object;
  object.set("activeDeleteObjectRequests", p.delete_.active);
  object.set("activeGetObjectRequests", p.get.active);
  object.set("activeListObjectsRequests", p.list.active);
  object.set("activePutObjectRequests", p.put.active);
  object.set("canceledGetObjectRequests", p.get.canceled);
  object.set("canceledPutObjectRequests", p.put.canceled);
  object.set("deleteLatencies", Latencies(p.delete_));
  object.set("deleteObjectRequests", p.delete_.completed);
  object.set("failedDeleteObjectRequests", p.delete_.failed);
  object.set("failedGetObjectRequests", p.get.failed);
  object.set("failedListObjectsRequests", p.list.failed);
  object.set("failedPutObjectRequests", p.put.failed);
  object.set("getLatencies", Latencies(p.get));
  object.set("getObjectRequests", p.get.completed);
  object.set("listLatencies", Latencies(p.list));
  object.set("listObjectsRequests", p.list.completed);
  object.set("putLatencies", Latencies(p.put));
  object.set("putObjectRequests", p.put.completed);
  object.set("scheduledDeleteObjectRequests", p.delete_.scheduled);
  object.set("scheduledGetObjectRequests", p.get.scheduled);
  object.set("scheduledListObjectsRequests", p.list.scheduled);
  object.set("scheduledPutObjectRequests", p.put.scheduled);
  object.set("totalDeleteObjectTime", p.delete_.totalTimeUs);
  object.set("totalGetBytes", p.totalGetBytes);
  object.set("totalGetObjectTime", p.get.totalTimeUs);
  object.set("totalListEntries", p.totalListEntries);
  object.set("totalListObjectsTime", p.list.totalTimeUs);
  object.set("totalPutBytes", p.totalPutBytes);
  object.set("totalPutObjectTime", p.put.totalTimeUs);
  object.stringify(*out, 4);
}

void ObjectStoreSchedulerRest::SetConfig(const HttpParameters& parameters) {
  ObjectStoreSchedulerConfig get;
  ObjectStoreSchedulerConfig put;
  for (const auto& [name, value] : parameters) {
    if (name == "maxRetryTime") {
      // Applied at once: a later parameter that fails leaves it in force.
      const auto milliseconds = boost::lexical_cast<unsigned int>(value);
      CallExternal(0, scheduler_, &ObjectStoreSchedulerBase::SetMaxRetryTime, uint64_t{milliseconds});
    } else if (name == "getMaxRequests") {
      get.maxRequests = boost::lexical_cast<unsigned int>(value);
    } else if (name == "putMaxRequests") {
      put.maxRequests = boost::lexical_cast<unsigned int>(value);
    } else if (name == "getCongestionIncreaseAddend") {
      get.increaseAddend = boost::lexical_cast<double>(value);
    } else if (name == "putCongestionIncreaseAddend") {
      put.increaseAddend = boost::lexical_cast<double>(value);
    } else if (name == "getCongestionDecreaseFactor") {
      get.decreaseFactor = boost::lexical_cast<double>(value);
    } else if (name == "putCongestionDecreaseFactor") {
      put.decreaseFactor = boost::lexical_cast<double>(value);
    }
  }
  // A refused GET record keeps the PUT record from being sent.
  if (Applies(get)) {
    CallExternal(0, scheduler_, &ObjectStoreSchedulerBase::SetGetConfig, get);
  }
  if (Applies(put)) {
    CallExternal(0, scheduler_, &ObjectStoreSchedulerBase::SetPutConfig, put);
  }
}
