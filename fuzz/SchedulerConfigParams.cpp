// fuzz-links: ObjectStoreScheduler
// fuzz-sources: src/Client/Stats/Internal/SchedulerConfigRequest.cpp
// Feeds outside query parameters to the reading of the object-store
// scheduler route's PUT "config", as a local tool would send them
// ("name=value" pairs joined by "&"). The reading never throws; without a
// failure every limit it took is the last value of its name, every addend and
// factor is one the congestion window can live with, and every retry time was
// kept; with one, the failure is Boost's conversion error or the refusal of
// an addend or factor, and no more retry times were kept than were given.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/lexical_cast.hpp>

#include "Client/Stats/Internal/SchedulerConfigRequest.h"
#include "Common/Exceptions.h"
#include "FuzzCheck.h"

namespace {

HttpParameters Split(const std::string& text) {
  HttpParameters parameters;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('&', start), text.size());
    const std::string pair = text.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      parameters.emplace_back(pair, "");
    } else {
      parameters.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    }
    start = end + 1;
  }
  return parameters;
}

/// The last value of `name`, when there is one.
std::optional<std::string> Last(const HttpParameters& parameters, const std::string& name) {
  std::optional<std::string> last;
  for (const auto& [key, value] : parameters) {
    if (key == name) {
      last = value;
    }
  }
  return last;
}

template <typename T>
void CheckTaken(const HttpParameters& parameters, const std::string& name, const std::optional<T>& taken) {
  const std::optional<std::string> last = Last(parameters, name);
  Check(last.has_value() == taken.has_value());
  if (!last) {
    return;
  }
  const T expected = boost::lexical_cast<T>(*last);
  if constexpr (std::is_floating_point_v<T>) {
    Check((std::isnan(expected) && std::isnan(*taken)) || expected == *taken);
  } else {
    Check(expected == *taken);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const HttpParameters parameters = Split(std::string(reinterpret_cast<const char*>(data), size));
  const Internal::SchedulerConfigRequest request = Internal::ReadSchedulerConfig(parameters);
  size_t retryTimes = 0;
  for (const auto& [name, value] : parameters) {
    retryTimes += name == "maxRetryTime" ? 1 : 0;
  }
  if (request.failure) {
    Check(request.retryTimes.size() <= retryTimes);
    try {
      std::rethrow_exception(request.failure);
    } catch (const boost::bad_lexical_cast&) {
      return 0;
    } catch (const InvalidArgumentException&) {
      return 0;
    } catch (...) {
      Check(false);
    }
  }
  Check(request.retryTimes.size() == retryTimes);
  CheckTaken<unsigned int>(parameters, "getMaxRequests", request.get.maxRequests);
  CheckTaken<unsigned int>(parameters, "putMaxRequests", request.put.maxRequests);
  for (const ObjectStoreSchedulerConfig* config : {&request.get, &request.put}) {
    Check(!config->increaseAddend || (std::isfinite(*config->increaseAddend) && *config->increaseAddend > 0));
    Check(!config->decreaseFactor || (std::isfinite(*config->decreaseFactor) && *config->decreaseFactor > 1));
  }
  CheckTaken<double>(parameters, "getCongestionIncreaseAddend", request.get.increaseAddend);
  CheckTaken<double>(parameters, "putCongestionIncreaseAddend", request.put.increaseAddend);
  CheckTaken<double>(parameters, "getCongestionDecreaseFactor", request.get.decreaseFactor);
  CheckTaken<double>(parameters, "putCongestionDecreaseFactor", request.put.decreaseFactor);
  Check(Internal::Applies(request.get) ==
        (request.get.maxRequests.has_value() ||
         (request.get.increaseAddend.has_value() && request.get.decreaseFactor.has_value())));
  return 0;
}
