#include "Daemon/OrvikPortFinderRest.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "Common/GuardedExecution.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/OwnThreads.h"
#include "Daemon/OrvikPortFinder.h"
#include "Rest/RestfulServiceBase.h"

namespace {

constexpr char kServiceName[] = "PortFinderRest";
constexpr char kRoute[] = "v1";
constexpr auto kRetryInterval = std::chrono::seconds(1);

}  // namespace

OrvikPortFinderRest::Handler::Handler(const std::atomic<bool>& stopping) : stopping_(stopping) {}

void OrvikPortFinderRest::Handler::HttpGet(const std::string& /*path*/, const HttpHeaders& /*headers*/,
                                           const HttpParameters& /*parameters*/, std::istream* /*in*/,
                                           std::ostream* out) {
  *out << FindPorts();
}

std::string OrvikPortFinderRest::Handler::FindPorts() {
  static std::atomic<Profiler*> profilerSite{nullptr};
  const ProfileScope profile(profilerSite, "OrvikPortFinderRest::Handler::FindPorts");
  const std::vector<uint16_t> ports = OrvikPortFinder::FindPorts(stopping_);
  Poco::JSON::Array::Ptr list = new Poco::JSON::Array();
  for (const uint16_t port : ports) {
    list->add(port);
  }
  Poco::JSON::Object document;
  document.set("ports", list);
  std::ostringstream text;
  document.stringify(text, 4);
  return text.str();
}

OrvikPortFinderRest::OrvikPortFinderRest(RestServiceFactory factory) : factory_(std::move(factory)) {}

OrvikPortFinderRest::~OrvikPortFinderRest() {
  try {
    Stop();
  } catch (...) {
    std::abort();
  }
  if (thread_.joinable()) {
    std::abort();
  }
}

void OrvikPortFinderRest::Start(const std::string& address, uint16_t port) {
  stopping_.store(false);
  {
    ThreadMutexLock lock(mutex_);
    if (service_) {
      return;
    }
    service_ = factory_(address, port, kServiceName);
  }
  thread_ = StartOwnThread([this] { TryStartRestServiceLoop(); });
}

void OrvikPortFinderRest::TryStartRestServiceLoop() {
  {
    ThreadMutexLock lock(mutex_);
    if (!service_) {
      return;
    }
    service_->RegisterHandler(kRoute, std::make_shared<Handler>(stopping_));
  }
  ThreadMutexLock lock(mutex_);
  while (service_) {
    ExecuteGuarded([this]() NO_THREAD_SAFETY_ANALYSIS { service_->Start(); }, [](const std::string&) {},
                   ExceptionDetails::Level::Original);
    if (service_->IsRunning()) {
      changed_.notify_all();
      return;
    }
    // Waits outside the lock; Stop wakes it at once.
    changed_.wait_for(lock.Native(), kRetryInterval);
  }
}

void OrvikPortFinderRest::Stop() {
  stopping_.exchange(true);
  {
    ThreadMutexLock lock(mutex_);
    if (!service_) {
      return;
    }
    if (service_->IsRunning()) {
      service_->UnregisterHandler(kRoute);
      service_->Stop();
    }
    service_.reset();
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool OrvikPortFinderRest::IsServing() {
  ThreadMutexLock lock(mutex_);
  return service_ && service_->IsRunning();
}

bool OrvikPortFinderRest::WaitUntilServing(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ThreadMutexLock lock(mutex_);
  while (!(service_ && service_->IsRunning())) {
    if (changed_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) {
      return service_ && service_->IsRunning();
    }
  }
  return true;
}
