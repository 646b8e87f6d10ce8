// The local REST service for the client's tests: the real service on
// 127.0.0.1 port 0, behind a pass-through that notes each route
// registration and removal, and what a probe saw at that moment.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Rest/RestfulService.h"
#include "Rest/RestfulServiceBase.h"
#include "RestCall.h"

namespace client_test {

class RecordingRestService : public RestfulServiceBase {
 public:
  struct Event {
    std::string verb;  // "register" or "unregister"
    std::string route;
    std::string probe;  // what the probe answered then
  };

  RecordingRestService() { service_.Start(); }
  ~RecordingRestService() override { service_.Stop(); }

  /// Called at every registration and removal, before it is passed on.
  void SetProbe(std::function<std::string()> probe) { probe_ = std::move(probe); }
  const std::vector<Event>& Events() const { return events_; }
  std::vector<std::string> Routes(const std::string& verb) const {
    std::vector<std::string> routes;
    for (const Event& event : events_) {
      if (event.verb == verb) {
        routes.push_back(event.route);
      }
    }
    return routes;
  }
  void ClearEvents() { events_.clear(); }

  /// One request over HTTP.
  RestCallTest::Reply Call(const std::string& method, const std::string& path,
                           const RestCallTest::QueryParameters& parameters = {}) {
    return RestCallTest::Call(service_.GetPort(), method, path, parameters);
  }
  RestfulService& Real() { return service_; }

  void RegisterHandler(const std::string& route, std::shared_ptr<HttpHandlerBase> handler) override {
    events_.push_back({"register", route, probe_ ? probe_() : ""});
    service_.RegisterHandler(route, std::move(handler));
  }
  void UnregisterHandler(const std::string& route) override {
    events_.push_back({"unregister", route, probe_ ? probe_() : ""});
    service_.UnregisterHandler(route);
  }
  std::vector<std::string> GetEndpoints() const override { return service_.GetEndpoints(); }
  std::vector<std::string> GetUrls() const override { return service_.GetUrls(); }
  bool IsRunning() const override { return service_.IsRunning(); }
  void Listen() override { service_.Listen(); }
  void Start() override { service_.Start(); }
  void Stop() override { service_.Stop(); }
  void NotifyExiting() override { service_.NotifyExiting(); }
  void RequireSecret(const SecureString& secret, std::set<std::string> openPaths) override {
    service_.RequireSecret(secret, std::move(openPaths));
  }
  bool CarriesSecret(const std::vector<std::pair<std::string, std::string>>& headers) const override {
    return service_.CarriesSecret(headers);
  }
  std::shared_ptr<HttpHandlerBase> FindHandler(std::string& path) override { return service_.FindHandler(path); }
  Handlers GetHandlers() override { return service_.GetHandlers(); }
  const Logger& GetLogger() const override { return service_.GetLogger(); }

 private:
  RestfulService service_{"127.0.0.1", 0, "ClientTest"};
  std::function<std::string()> probe_;
  // Written on the test's thread only (the client's calls run there).
  std::vector<Event> events_;
};

}  // namespace client_test
