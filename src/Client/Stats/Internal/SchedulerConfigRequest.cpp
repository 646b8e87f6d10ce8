#include "Client/Stats/Internal/SchedulerConfigRequest.h"

#include <boost/lexical_cast.hpp>

#include "Common/Exceptions.h"

namespace Internal {

SchedulerConfigRequest ReadSchedulerConfig(const HttpParameters& parameters) {
  SchedulerConfigRequest request;
  try {
    for (const auto& [name, value] : parameters) {
      if (name == "maxRetryTime") {
        request.retryTimes.push_back(boost::lexical_cast<unsigned int>(value));
      } else if (name == "getMaxRequests") {
        request.get.maxRequests = boost::lexical_cast<unsigned int>(value);
      } else if (name == "putMaxRequests") {
        request.put.maxRequests = boost::lexical_cast<unsigned int>(value);
      } else if (name == "getCongestionIncreaseAddend") {
        request.get.increaseAddend = AIMDStrategy::CheckIncreaseAddend(boost::lexical_cast<double>(value));
      } else if (name == "putCongestionIncreaseAddend") {
        request.put.increaseAddend = AIMDStrategy::CheckIncreaseAddend(boost::lexical_cast<double>(value));
      } else if (name == "getCongestionDecreaseFactor") {
        request.get.decreaseFactor = AIMDStrategy::CheckDecreaseFactor(boost::lexical_cast<double>(value));
      } else if (name == "putCongestionDecreaseFactor") {
        request.put.decreaseFactor = AIMDStrategy::CheckDecreaseFactor(boost::lexical_cast<double>(value));
      }
    }
  } catch (const boost::bad_lexical_cast&) {
    request.failure = std::current_exception();
  } catch (const InvalidArgumentException&) {
    request.failure = std::current_exception();
  }
  return request;
}

bool Applies(const ObjectStoreSchedulerConfig& config) {
  return config.maxRequests || (config.increaseAddend && config.decreaseFactor);
}

}  // namespace Internal
