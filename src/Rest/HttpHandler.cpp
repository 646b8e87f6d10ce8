#include "Rest/HttpHandler.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

HttpHandler::HttpHandler() = default;

HttpHandler::~HttpHandler() = default;

void HttpHandler::HandleGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                            std::istream* in, std::ostream* out) {
  OnRequest(&HttpHandler::HttpGet, path, headers, parameters, in, out);
}

void HttpHandler::HandlePost(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                             std::istream* in, std::ostream* out) {
  OnRequest(&HttpHandler::HttpPost, path, headers, parameters, in, out);
}

void HttpHandler::HandlePut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                            std::istream* in, std::ostream* out) {
  OnRequest(&HttpHandler::HttpPut, path, headers, parameters, in, out);
}

void HttpHandler::HandleDelete(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                               std::istream* in, std::ostream* out) {
  OnRequest(&HttpHandler::HttpDelete, path, headers, parameters, in, out);
}

void HttpHandler::Stop() {
  ThreadMutexLock lock(mutex_);
  stopped_ = true;
  // From inside a request of this thread there is nothing to wait for: the
  // running request is the caller.
  while (depth_ > 0 && holder_ != std::this_thread::get_id()) {
    turnFree_.wait(lock.Native());
  }
}

void HttpHandler::OnExiting() {}

void HttpHandler::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                          std::istream* in, std::ostream* out) {
  DefaultHttpHandler(path, headers, parameters, in, out);
}

void HttpHandler::HttpPost(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                           std::istream* in, std::ostream* out) {
  DefaultHttpHandler(path, headers, parameters, in, out);
}

void HttpHandler::HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                          std::istream* in, std::ostream* out) {
  DefaultHttpHandler(path, headers, parameters, in, out);
}

void HttpHandler::HttpDelete(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                             std::istream* in, std::ostream* out) {
  DefaultHttpHandler(path, headers, parameters, in, out);
}

void HttpHandler::DefaultHttpHandler(const std::string& /*path*/, const HttpHeaders& /*headers*/,
                                     const HttpParameters& /*parameters*/, std::istream* /*in*/,
                                     std::ostream* /*out*/) {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}

void HttpHandler::EnterLocked(ThreadMutexLock& lock) {
  const std::thread::id self = std::this_thread::get_id();
  while (depth_ > 0 && holder_ != self) {
    turnFree_.wait(lock.Native());
  }
  if (stopped_) {
    ORVIK_THROW(InvalidStateException("Calling a stopped handler"));
  }
  holder_ = self;
  ++depth_;
}

void HttpHandler::Leave() {
  {
    ThreadMutexLock lock(mutex_);
    if (--depth_ > 0) {
      return;
    }
    holder_ = std::thread::id();
  }
  turnFree_.notify_all();
}

void HttpHandler::OnRequest(VerbMethod verb, const std::string& path, const HttpHeaders& headers,
                            const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  {
    ThreadMutexLock lock(mutex_);
    EnterLocked(lock);
  }
  try {
    (this->*verb)(path, headers, parameters, in, out);
  } catch (...) {
    Leave();
    throw;
  }
  Leave();
}
