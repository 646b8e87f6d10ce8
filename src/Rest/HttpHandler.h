// The base class of every local REST handler.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <thread>

#include "Common/ThreadAnnotations.h"
#include "Rest/HttpHandlerBase.h"
#include "Rest/HttpParameters.h"

/// Turns the four request entry points into the verb methods HttpGet,
/// HttpPost, HttpPut and HttpDelete. A subclass overrides the verbs it
/// serves; the others throw NotImplementedException "This operation is not
/// implemented." (the service answers 405).
///
/// Requests on one handler are serialised: one thread at a time holds the
/// handler's turn, and a verb method may call back into its own handler
/// (Stop included) on that thread. The verb methods run without any lock
/// held. Stop waits for a running request (unless called from it) and is
/// final: later requests throw InvalidStateException "Calling a stopped
/// handler".
class HttpHandler : public HttpHandlerBase {
 public:
  HttpHandler();
  ~HttpHandler() override;

  void HandleGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                 std::istream* in, std::ostream* out) override;
  void HandlePost(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                  std::istream* in, std::ostream* out) override;
  void HandlePut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                 std::istream* in, std::ostream* out) override;
  void HandleDelete(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                    std::istream* in, std::ostream* out) override;

  void Stop() override;

  /// Does nothing; a handler that must refuse work while the process exits
  /// overrides it and keeps a flag of its own.
  void OnExiting() override;

  /// The verb methods. Each default calls DefaultHttpHandler.
  virtual void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                       std::istream* in, std::ostream* out);
  virtual void HttpPost(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                        std::istream* in, std::ostream* out);
  virtual void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                       std::istream* in, std::ostream* out);
  virtual void HttpDelete(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                          std::istream* in, std::ostream* out);

  /// Always throws NotImplementedException "This operation is not
  /// implemented."; the answer to every verb or sub-path a handler does not
  /// serve.
  static void DefaultHttpHandler(const std::string& path, const HttpHeaders& headers,
                                 const HttpParameters& parameters, std::istream* in, std::ostream* out);

 protected:
  using VerbMethod = void (HttpHandler::*)(const std::string&, const HttpHeaders&, const HttpParameters&,
                                           std::istream*, std::ostream*);

  /// The common body of the four entry points: takes the handler's turn,
  /// refuses a stopped handler and calls `verb` on this handler.
  void OnRequest(VerbMethod verb, const std::string& path, const HttpHeaders& headers,
                 const HttpParameters& parameters, std::istream* in, std::ostream* out);

 private:
  /// Waits for the turn unless this thread holds it, then counts one more
  /// request of this thread. Throws when stopped (the turn is then not taken).
  void EnterLocked(ThreadMutexLock& lock) REQUIRES(mutex_);
  /// Ends one request of the holding thread; the last one passes the turn on.
  void Leave() EXCLUDES(mutex_);

  ThreadMutex mutex_;
  std::condition_variable turnFree_;         // waited on with mutex_
  bool stopped_ GUARDED_BY(mutex_) = false;  // never cleared
  // The thread holding the turn and how many of its requests are running
  // (more than one when a verb calls back into its handler); 0 when free.
  std::thread::id holder_ GUARDED_BY(mutex_);
  uint32_t depth_ GUARDED_BY(mutex_) = 0;
};
