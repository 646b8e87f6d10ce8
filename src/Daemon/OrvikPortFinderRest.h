// The fixed local endpoint through which one daemon finds the REST ports of
// the others. Every daemon runs one; the first to bind the fixed port serves
// it, the others retry once a second and take over when it frees.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Common/ThreadAnnotations.h"
#include "Rest/HttpHandler.h"

class RestfulServiceBase;

class OrvikPortFinderRest {
 public:
  using RestServiceFactory =
      std::function<std::unique_ptr<RestfulServiceBase>(const std::string&, uint16_t, const std::string&)>;

  /// Answers GET on "v1" with {"ports": [...]}, the ports the port finder
  /// keeps; other verbs are not implemented. The scan reads the endpoint's
  /// stopping flag before each port.
  class Handler : public HttpHandler {
   public:
    explicit Handler(const std::atomic<bool>& stopping);

    void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                 std::istream* in, std::ostream* out) override;

    /// The answer document as text, indented by 4.
    std::string FindPorts();

   private:
    const std::atomic<bool>& stopping_;
  };

  explicit OrvikPortFinderRest(RestServiceFactory factory);
  /// Stops; a stop that fails ends the process.
  ~OrvikPortFinderRest();

  OrvikPortFinderRest(const OrvikPortFinderRest&) = delete;
  OrvikPortFinderRest& operator=(const OrvikPortFinderRest&) = delete;

  /// Clears the stopping flag; unless a service exists, makes one for
  /// `address`:`port` named "PortFinderRest" and starts the thread that
  /// registers the handler and tries to start the service until it runs.
  /// Does not wait for the service to listen; the factory's failure passes
  /// on (no thread is started then).
  void Start(const std::string& address, uint16_t port);

  /// Sets the stopping flag (a scan in progress ends at its next port),
  /// stops and releases the service, wakes and joins the thread. Does
  /// nothing without a service. Start may follow.
  void Stop();

  /// Whether the service currently serves.
  bool IsServing();
  /// Waits until the service serves, at most `timeout`; whether it does.
  bool WaitUntilServing(std::chrono::milliseconds timeout);

 private:
  void TryStartRestServiceLoop();

  const RestServiceFactory factory_;
  std::atomic<bool> stopping_{false};
  ThreadMutex mutex_;
  // Signalled when the service starts to serve and when Stop removes it
  // (which wakes the retrying thread early).
  std::condition_variable changed_;
  std::unique_ptr<RestfulServiceBase> service_ GUARDED_BY(mutex_);
  std::thread thread_;  // the owner's thread only
};
