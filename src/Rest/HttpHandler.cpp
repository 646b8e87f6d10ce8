#include "Rest/HttpHandler.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

HttpHandler::HttpHandler() = default;

HttpHandler::~HttpHandler() = default;

void HttpHandler::HandleGet(const std::string& path, const HttpHeaders& headers,
                            const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  OnRequest(&HttpHandler::HttpGet, path, headers, parameters, in, out);
}

void HttpHandler::HandlePost(const std::string& path, const HttpHeaders& headers,
                             const HttpParameters& parameters, std::istream* in,
                             std::ostream* out) {
  OnRequest(&HttpHandler::HttpPost, path, headers, parameters, in, out);
}

void HttpHandler::HandlePut(const std::string& path, const HttpHeaders& headers,
                            const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  OnRequest(&HttpHandler::HttpPut, path, headers, parameters, in, out);
}

void HttpHandler::HandleDelete(const std::string& path, const HttpHeaders& headers,
                               const HttpParameters& parameters, std::istream* in,
                               std::ostream* out) {
  OnRequest(&HttpHandler::HttpDelete, path, headers, parameters, in, out);
}

void HttpHandler::Stop() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  stopped_ = true;
}

void HttpHandler::OnExiting() {}

void HttpHandler::HttpGet(const std::string& path, const HttpHeaders& headers,
                          const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  DefaultHttpHandler(path, headers, parameters, in, out);
}

void HttpHandler::HttpPost(const std::string& path, const HttpHeaders& headers,
                           const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  DefaultHttpHandler(path, headers, parameters, in, out);
}

void HttpHandler::HttpPut(const std::string& path, const HttpHeaders& headers,
                          const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  DefaultHttpHandler(path, headers, parameters, in, out);
}

void HttpHandler::HttpDelete(const std::string& path, const HttpHeaders& headers,
                             const HttpParameters& parameters, std::istream* in,
                             std::ostream* out) {
  DefaultHttpHandler(path, headers, parameters, in, out);
}

void HttpHandler::DefaultHttpHandler(const std::string& /*path*/, const HttpHeaders& /*headers*/,
                                     const HttpParameters& /*parameters*/, std::istream* /*in*/,
                                     std::ostream* /*out*/) {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}

void HttpHandler::OnRequest(VerbMethod verb, const std::string& path, const HttpHeaders& headers,
                            const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (stopped_) {
    ORVIK_THROW(InvalidStateException("Calling a stopped handler"));
  }
  (this->*verb)(path, headers, parameters, in, out);
}
