// The base class of every local REST handler.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>

#include "Rest/HttpHandlerBase.h"
#include "Rest/HttpParameters.h"

/// Turns the four request entry points into the verb methods HttpGet,
/// HttpPost, HttpPut and HttpDelete. A subclass overrides the verbs it
/// serves; the others throw NotImplementedException "This operation is not
/// implemented." (the service answers 405).
///
/// Requests on one handler are serialised by a recursive lock, so a verb
/// method may call back into its own handler (Stop included). Stop waits
/// for a running request and is final: later requests throw
/// InvalidStateException "Calling a stopped handler".
class HttpHandler : public HttpHandlerBase {
 public:
  HttpHandler();
  ~HttpHandler() override;

  void HandleGet(const std::string& path, const HttpHeaders& headers,
                 const HttpParameters& parameters, std::istream* in, std::ostream* out) override;
  void HandlePost(const std::string& path, const HttpHeaders& headers,
                  const HttpParameters& parameters, std::istream* in, std::ostream* out) override;
  void HandlePut(const std::string& path, const HttpHeaders& headers,
                 const HttpParameters& parameters, std::istream* in, std::ostream* out) override;
  void HandleDelete(const std::string& path, const HttpHeaders& headers,
                    const HttpParameters& parameters, std::istream* in, std::ostream* out) override;

  void Stop() override;

  /// Does nothing; a handler that must refuse work while the process exits
  /// overrides it and keeps a flag of its own.
  void OnExiting() override;

  /// The verb methods. Each default calls DefaultHttpHandler.
  virtual void HttpGet(const std::string& path, const HttpHeaders& headers,
                       const HttpParameters& parameters, std::istream* in, std::ostream* out);
  virtual void HttpPost(const std::string& path, const HttpHeaders& headers,
                        const HttpParameters& parameters, std::istream* in, std::ostream* out);
  virtual void HttpPut(const std::string& path, const HttpHeaders& headers,
                       const HttpParameters& parameters, std::istream* in, std::ostream* out);
  virtual void HttpDelete(const std::string& path, const HttpHeaders& headers,
                          const HttpParameters& parameters, std::istream* in, std::ostream* out);

  /// Always throws NotImplementedException "This operation is not
  /// implemented."; the answer to every verb or sub-path a handler does not
  /// serve.
  static void DefaultHttpHandler(const std::string& path, const HttpHeaders& headers,
                                 const HttpParameters& parameters, std::istream* in,
                                 std::ostream* out);

 protected:
  using VerbMethod = void (HttpHandler::*)(const std::string&, const HttpHeaders&,
                                           const HttpParameters&, std::istream*, std::ostream*);

  /// The common body of the four entry points: under the lock, refuses a
  /// stopped handler and calls `verb` on this handler.
  void OnRequest(VerbMethod verb, const std::string& path, const HttpHeaders& headers,
                 const HttpParameters& parameters, std::istream* in, std::ostream* out);

 private:
  std::recursive_mutex lock_;  // held for every request and by Stop
  bool stopped_ = false;       // guarded by lock_; never cleared
};
