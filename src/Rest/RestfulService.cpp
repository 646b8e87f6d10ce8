/*
 * Runs a local HTTP server that turns requests into calls on registered route handlers. The gate's
 * factory makes a fresh object per request, which parses the target, checks the secret, finds the
 * longest matching route, runs the verb operation into a buffer and then replies. These steps
 * share the service's route table, secret and open paths, all kept under one lock, and an atomic
 * state that moves only forward. Listen may claim the port before Start; Stop is final and ends
 * the gate outside the lock, because running requests may still need it.
 */
#include "Rest/RestfulService.h"

#include <Poco/String.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <sstream>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Utils/Utf8.h"
#include "Platform/PlatformBase.h"
#include "Platform/SecureString.h"
#include "Rest/HttpHandler.h"
#include "Rest/Internal/CloseOnExecSockets.h"
#include "Rest/Internal/RequestGate.h"
#include "Rest/Internal/RequestTarget.h"

namespace {

constexpr int kBacklog = 64;
constexpr int kConnectionTimeoutSeconds = 5;
const char* const kHelpRoute = "help";

void WriteJsonString(std::ostream& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  out << '"';
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would count as a control character
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (byte < 0x20) {
      out << "\\u00" << kHex[byte >> 4] << kHex[byte & 0xF];
    } else {
      out << c;
    }
  }
  out << '"';
}

// Serves the route "help": the JSON array of all routes, indented by 4.
class ServiceHelpHandler : public HttpHandler {
 public:
  explicit ServiceHelpHandler(RestfulService& service) : service_(service) {}

  void HttpGet(const std::string& /*path*/, const HttpHeaders& /*headers*/, const HttpParameters& /*parameters*/,
               std::istream* /*in*/, std::ostream* out) override {
    // Works on a copy of the table, so the service's lock is free again before anything is
    // written.
    const auto handlers = service_.GetHandlers();
    *out << "[\n";
    const char* separator = "";
    for (const auto& entry : handlers) {
      *out << separator << "    ";
      WriteJsonString(*out, entry.first);
      separator = ",\n";
    }
    *out << "\n]";
  }

 private:
  RestfulService& service_;
};

// One request, on the server's worker thread.
class RestfulServiceHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit RestfulServiceHandler(RestfulService& service) : service_(service) {}

  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

 private:
  void Reply(Poco::Net::HTTPServerResponse& response, int status, const std::string& body);
  void LogTrace(const std::string& method, const std::string& path, const std::string& text);
  static void WipeRequestQuery(Poco::Net::HTTPServerRequest& request) noexcept;

  RestfulService& service_;
};

// Each request gets its own handler object, so workers share no per-request state. The service
// must outlive the gate that uses this factory.
class HandlerFactory : public RestInternal::GateHandlerFactory {
 public:
  explicit HandlerFactory(RestfulService& service) : service_(service) {}

  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& /*request*/) override {
    return new RestfulServiceHandler(service_);
  }

 private:
  RestfulService& service_;
};

void RestfulServiceHandler::Reply(Poco::Net::HTTPServerResponse& response, int status, const std::string& body) {
  // Status and content type have to be set before send(), which writes the response header out.
  response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
  std::ostream& stream = response.send();
  // Every answer is UTF-8, whatever names it carries: another client's name
  // of other bytes would make a JSON parser refuse the whole answer.
  stream << EscapeIllFormedUtf8(body);
}

void RestfulServiceHandler::LogTrace(const std::string& method, const std::string& path, const std::string& text) {
  ORVIK_LOG_TRACE(service_.GetLogger(), "HTTP " << method << " for " << path << text);
}

// Query values may carry secrets. Assigning a text of the same length
// overwrites the request's own URI buffer in place.
void RestfulServiceHandler::WipeRequestQuery(Poco::Net::HTTPServerRequest& request) noexcept {
  try {
    const std::string& uri = request.getURI();
    const auto queryStart = uri.find('?');
    if (queryStart == std::string::npos) {
      return;
    }
    // For "/a?k=v" the copy takes the three characters "/a?" and leaves three zero bytes, so the
    // path stays readable while the query is gone.
    std::string wiped(uri.size(), '\0');
    std::copy(uri.begin(), uri.begin() + static_cast<std::ptrdiff_t>(queryStart) + 1, wiped.begin());
    request.setURI(wiped);
  } catch (...) {
    // Nothing left to wipe with; the reply still goes out.
  }
}

void RestfulServiceHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response) {
  response.setContentType("application/json");
  const std::string& method = request.getMethod();
  // Until the target is parsed, logs name the undecoded path; the query
  // never leaves the request.
  std::string path = request.getURI().substr(0, request.getURI().find('?'));

  // Declared before the wipe action, and so destroyed after it: the action holds a reference to
  // this object.
  RestInternal::RequestTarget target;
  // Wiped whether the handler returns or fails: a failed request's query is
  // no less secret.
  const ScopedAction wipe([&target, &request] {
    target.Wipe();
    WipeRequestQuery(request);
  });

  // The blocks are nested because a catch clause cannot pass an exception on to its sibling. What
  // an inner clause rethrows is picked up by the outer clauses, which answer 400.
  try {
    try {
      target = RestInternal::ParseRequestTarget(request.getURI());
      path = target.path;
      // Admission comes before the route lookup, so a refused caller gets the same 401 whether or
      // not the route exists. A missing header reads as an empty text, which fails once a secret
      // is set.
      if (!service_.Admits(path, request.get("Authorization", std::string()))) {
        LogTrace(method, path, " returned with 401 (Unauthorized)");
        Reply(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "Unauthorized");
        return;
      }
      // The shared pointer keeps the handler alive through the call even if its route is
      // unregistered meanwhile. The lookup also shortens path to the part below the route, which
      // is what the handler and the later log lines get.
      auto handler = service_.FindHandler(path);
      if (!handler) {
        Reply(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, std::string());
        return;
      }
      LogTrace(method, path, " received");

      using Operation = void (HttpHandlerBase::*)(const std::string&, const HttpHandlerBase::HttpHeaders&,
                                                  const HttpParameters&, std::istream*, std::ostream*);
      // Verbs are compared with letter case. Any other verb, HEAD included, throws and ends in the
      // NotImplementedException clause below.
      Operation operation = nullptr;
      if (method == "GET") {
        operation = &HttpHandlerBase::HandleGet;
      } else if (method == "PUT") {
        operation = &HttpHandlerBase::HandlePut;
      } else if (method == "POST") {
        operation = &HttpHandlerBase::HandlePost;
      } else if (method == "DELETE") {
        operation = &HttpHandlerBase::HandleDelete;
      } else {
        ORVIK_THROW(NotImplementedException("This operation is not implemented."));
      }

      HttpHandlerBase::HttpHeaders headers;
      for (const auto& header : request) {
        headers.emplace_back(header.first, header.second);
      }
      // The output is buffered so that a handler that throws halfway has sent nothing yet, and the
      // catch clauses can still choose status and body.
      std::ostringstream body;
      ((*handler).*operation)(path, headers, target.parameters, &request.stream(), &body);
      // Wiping here clears the query before the reply is sent, not just when the function ends.
      // The scoped action then repeats it over text that is already zero.
      target.Wipe();
      WipeRequestQuery(request);

      if (request.has("Origin")) {
        ORVIK_LOG_TRACE(service_.GetLogger(),
                        "Received request " << method << " " << path << " with Origin: " << request.get("Origin"));
      }
      LogTrace(method, path, " returned with 200 (OK)");
      Reply(response, Poco::Net::HTTPResponse::HTTP_OK, body.str());
      return;
    } catch (const NotImplementedException& e) {
      // The clause catches by the error's own type, while the message sits in the wrapper type, so
      // a cross-cast is needed. An exception thrown without the wrapper is passed to the outer
      // clauses; the clauses below follow the same pattern.
      const auto* wrapped = dynamic_cast<const ExceptionWrapperBase*>(&e);
      if (wrapped == nullptr) {
        throw;
      }
      LogTrace(method, path,
               std::string(" returned with 405 (Method not allowed) ") + wrapped->GetDetailedMessage());
      Reply(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, wrapped->GetOriginalMessage());
    } catch (const ResourceNotFoundException& e) {
      const auto* wrapped = dynamic_cast<const ExceptionWrapperBase*>(&e);
      if (wrapped == nullptr) {
        throw;
      }
      LogTrace(method, path, " returned with 404 (Not found)");
      Reply(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, wrapped->GetOriginalMessage());
    } catch (const OrvikFsNotFoundException& e) {
      const auto* wrapped = dynamic_cast<const ExceptionWrapperBase*>(&e);
      if (wrapped == nullptr) {
        throw;
      }
      LogTrace(method, path, " returned with 424 (Failed dependency)");
      // The code goes out one up, so that no caller reads 0 as success.
      Poco::JSON::Object answer;
      // A code of 0 is sent as 1 and 4 as 5, so a client has to subtract one to get the code back.
      answer.set("errorCode", static_cast<int>(e.ErrorCode()) + 1);
      answer.set("error", wrapped->GetOriginalMessage());
      std::ostringstream text;
      answer.stringify(text);
      Reply(response, Poco::Net::HTTPResponse::HTTP_FAILED_DEPENDENCY, text.str());
    } catch (const HttpErrorException& e) {
      const auto* wrapped = dynamic_cast<const ExceptionWrapperBase*>(&e);
      if (wrapped == nullptr) {
        throw;
      }
      LogTrace(method, path, " returned with error.");
      Reply(response, e.StatusCode(), wrapped->GetOriginalMessage());
    }
  } catch (const ExceptionWrapperBase& e) {
    // Clauses are tried from top to bottom: a wrapped error is answered with its original message
    // before the general std::exception clause can match it.
    const std::string message = e.GetOriginalMessage();
    LogTrace(method, path, " returned with 400 (Bad Request) " + message);
    Reply(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, message);
  } catch (const Poco::Exception& e) {
    // Poco's what() gives just the fixed name of the exception class; the detail is in message(),
    // so both are joined.
    const std::string text = std::string(e.what()) + " (" + e.message() + ")";
    LogTrace(method, path, " returned with 400 (Bad Request) " + text);
    Reply(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, text);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    LogTrace(method, path, " returned with 400 (Bad Request) " + text);
    Reply(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, text);
  }
}

// Compares every byte whatever the first difference, so the time taken
// tells nothing about how much of a guess was right.
bool EqualInConstantTime(const std::string& given, const SecureString& expected) {
  // The loop indexes both texts with the same i, so their sizes have to be equal first.
  if (given.size() != expected.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Bits are only ever added: 'a' (0x61) against 'c' (0x63) sets 0x02, and no later match clears
    // it.
    difference = static_cast<unsigned char>(
        difference | (static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i])));
  }
  return difference == 0;
}

std::string EndpointText(const std::string& address, uint16_t port) { return address + ":" + std::to_string(port); }

}  // namespace

RestfulService::RestfulService(const std::string& address, uint16_t port, const std::string& loggerName)
    : address_(address), port_(port), logger_(loggerName), state_(Initialized) {}

void RestfulService::RequireSecret(const SecureString& secret, std::set<std::string> openPaths) {
  if (secret.empty()) {
    ORVIK_THROW(InvalidArgumentException("An empty REST secret would admit everybody."));
  }
  // Secret and open paths change under one lock, so no request is judged by the new secret with
  // the old paths. A second call replaces both.
  ThreadMutexLock guard(lock_);
  secret_ = std::make_unique<SecureString>(secret);
  openPaths_ = std::move(openPaths);
}

bool RestfulService::Admits(const std::string& path, const std::string& authorization) const {
  // One leading "/" is dropped to fit the form of the open paths. With "help" open, "/help" passes
  // without the secret, but "/help/x" and "//help" need it.
  const std::string route = path.empty() || path[0] != '/' ? path : path.substr(1);
  ThreadMutexLock guard(lock_);
  return openPaths_.count(route) != 0 || CarriesSecretLocked(authorization);
}

bool RestfulService::CarriesSecret(const std::vector<std::pair<std::string, std::string>>& headers) const {
  std::string authorization;
  for (const auto& [name, value] : headers) {
    // Header names are matched without regard to letter case and the first match counts. Without
    // such a header the text stays empty, which passes only when no secret is set.
    if (Poco::icompare(name, "Authorization") == 0) {
      authorization = value;
      break;
    }
  }
  ThreadMutexLock guard(lock_);
  return CarriesSecretLocked(authorization);
}

bool RestfulService::CarriesSecretLocked(const std::string& authorization) const {
  static const std::string kScheme = "Bearer ";
  if (!secret_) {
    return true;
  }
  // Comparing a shorter text is allowed and simply comes out unequal, so the substr below starts
  // within the text. "Bearer " alone leaves an empty remainder, which cannot match because
  // RequireSecret refuses an empty secret.
  if (authorization.compare(0, kScheme.size(), kScheme) != 0) {
    return false;
  }
  return EqualInConstantTime(authorization.substr(kScheme.size()), *secret_);
}

// Stop has to run while the members still exist, since the gate's request handlers reach the
// service through references.
RestfulService::~RestfulService() {
  try {
    Stop();
  } catch (...) {
    // A destructor has no one to report to; Stop logs what it can.
  }
}

void RestfulService::RegisterHandler(const std::string& route, std::shared_ptr<HttpHandlerBase> handler) {
  ThreadMutexLock guard(lock_);
  if (state_ == Stopped) {
    ORVIK_THROW(InvalidStateException("HTTP handlers cannot be registered after the service is stopped."));
  }
  // A handler replaced here is released by the table but not stopped; a caller who wants it
  // stopped uses UnregisterHandler first.
  routes_[route] = std::move(handler);
}

std::shared_ptr<HttpHandlerBase> RestfulService::EraseHandler(const std::string& route) {
  ThreadMutexLock guard(lock_);
  return EraseHandlerLocked(route);
}

// Separate from EraseHandler so that Stop can remove a route and change the state within one
// locked section.
std::shared_ptr<HttpHandlerBase> RestfulService::EraseHandlerLocked(const std::string& route) {
  if (state_ == Stopped) {
    ORVIK_THROW(InvalidStateException("HTTP handlers cannot be unregistered after the service is stopped."));
  }
  auto it = routes_.find(route);
  if (it == routes_.end()) {
    return nullptr;
  }
  // Moved out before the erase, so the handler outlives its table entry and the caller decides
  // when to stop and release it.
  auto handler = std::move(it->second);
  routes_.erase(it);
  return handler;
}

void RestfulService::UnregisterHandler(const std::string& route) {
  // The route goes first, so no new request can find the handler, and the lock is free again when
  // its Stop runs.
  auto handler = EraseHandler(route);
  if (handler) {
    handler->Stop();
  }
}

// With port 0 requested, this ends in ":0" until binding has recorded the chosen port.
std::vector<std::string> RestfulService::GetEndpoints() const { return {EndpointText(address_, port_)}; }

std::vector<std::string> RestfulService::GetUrls() const { return {"http://" + EndpointText(address_, port_)}; }

bool RestfulService::IsRunning() const { return state_ == Started; }

uint16_t RestfulService::GetPort() const {
  // The atomic is read once, so the value tested is the value returned.
  const uint16_t port = port_;
  if (port == 0) {
    ORVIK_THROW(InvalidStateException("Port is not initialized yet."));
  }
  return port;
}

Poco::Net::ServerSocket RestfulService::BindAndListen() {
  const Poco::Net::SocketAddress address(address_, port_);
  const std::string failure = "bind or listen failed! Details: ";
  const std::string endpoint = ", endpoint: " + address.toString();
  // The API controls the whole process and has no authentication: it must
  // not be reachable from other hosts.
  if (!address.host().isLoopback()) {
    ORVIK_THROW(BindToPortException(failure + "only a loopback address may be bound" + endpoint));
  }
  // Its descriptor and those of the connections it accepts are kept from
  // child processes.
  Poco::Net::ServerSocket socket = RestInternal::CloseOnExecServerSocket();
  try {
    // Address reuse only: port reuse would let a second service share the port.
    socket.bind(address, true, false);
    socket.listen(kBacklog);
  } catch (const Poco::IOException& e) {
    // Poco's I/O errors, such as an address already in use, are turned into BindToPortException;
    // other exceptions are logged and passed on unchanged.
    ORVIK_THROW(BindToPortException(failure + e.what() + endpoint));
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, failure << e.what() << endpoint);
    throw;
  }
  // Read back from the socket because a requested port 0 is replaced by the system's choice. It is
  // recorded only after bind and listen have succeeded.
  port_ = socket.address().port();
  return socket;
}

void RestfulService::Listen() {
  if (state_ != Initialized) {
    ORVIK_THROW(InvalidStateException("Listen can only be called on an Initialized service."));
  }
  // Listening leaves the state Initialized, so the prepared socket is what reveals a second call.
  // If binding fails the pointer stays empty and Listen may be tried again.
  if (preparedSocket_) {
    ORVIK_THROW(InvalidStateException("Listen has already been called."));
  }
  preparedSocket_ = std::make_unique<Poco::Net::ServerSocket>(BindAndListen());
}

void RestfulService::Start() {
  if (state_ == Started) {
    return;
  }
  if (state_ == Stopped) {
    ORVIK_THROW(InvalidStateException("Cannot Start a stopped service."));
  }
  // Ownership moves to this call. If building the gate fails, the prepared socket is given up, and
  // a later Start binds anew, to the port recorded by the first bind rather than to 0.
  std::unique_ptr<Poco::Net::ServerSocket> socket = std::move(preparedSocket_);
  if (!socket) {
    socket = std::make_unique<Poco::Net::ServerSocket>(BindAndListen());
  }

  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setTimeout(Poco::Timespan(kConnectionTimeoutSeconds, 0));
  // A kept connection would hold its worker while it idles.
  params->setKeepAlive(false);

  {
    // Held from the insertion of "help" until the state is Started. A request that reaches a
    // worker as soon as the gate exists waits for this lock in Admits or FindHandler; otherwise it
    // could find the service not started and get a 404.
    ThreadMutexLock guard(lock_);
    bool insertedHelp = false;
    if (routes_.find(kHelpRoute) == routes_.end()) {
      routes_[kHelpRoute] = std::make_shared<ServiceHelpHandler>(*this);
      insertedHelp = true;
    }
    try {
      RestInternal::RequestGate::Limits limits;
      limits.headTime = std::chrono::seconds(kConnectionTimeoutSeconds);
      gate_ = std::make_unique<RestInternal::RequestGate>(
          *socket, RestInternal::GateHandlerFactory::Ptr(new HandlerFactory(*this)), params, limits);
    } catch (const std::exception&) {
      // A handler someone else registered under "help" is theirs to keep.
      if (insertedHelp) {
        routes_.erase(kHelpRoute);
      }
      // The gate pointer is still empty and the state still Initialized here, so Start can be
      // called again.
      throw;
    }
    state_ = Started;
  }

  ORVIK_LOG_INFO(logger_, "RESTful service started. URLs:");
  for (const auto& url : GetUrls()) {
    ORVIK_LOG_INFO(logger_, "    " << url);
  }
}

void RestfulService::Stop() {
  if (state_ == Stopped) {
    return;
  }
  preparedSocket_.reset();
  // No gate means that Start never succeeded: there are no requests to wait for, and a socket
  // bound by Listen was closed just above.
  if (!gate_) {
    state_ = Stopped;
    return;
  }

  std::shared_ptr<HttpHandlerBase> help;
  {
    ThreadMutexLock guard(lock_);
    // The erase must precede the change of state, because EraseHandlerLocked throws once the
    // service is Stopped. From then on FindHandler returns nothing, so late requests get a 404.
    // Handlers of other routes stay in the table and are not stopped here.
    help = EraseHandlerLocked(kHelpRoute);
    state_ = Stopped;
  }
  // Outside the lock: the handler's Stop waits for a help request in
  // progress, which may be waiting for our lock in GetHandlers.
  if (help) {
    help->Stop();
  }

  const int handled = gate_->ServedConnections();
  const int queued = gate_->WaitingConnections();
  if (handled > 0 || queued > 0) {
    ORVIK_LOG_WARNING(
        logger_, "Stopping RESTful service with " << handled << " handled and " << queued << " queued connections");
  }
  // Called without the lock: stopping joins the workers, and one of them may be waiting for the
  // lock in Admits or FindHandler. A handler calling Stop would wait for its own thread.
  gate_->Stop();
  gate_.reset();
  ORVIK_LOG_INFO(logger_, "RESTful service stopped.");
}

void RestfulService::NotifyExiting() {
  // A handler's OnExiting runs outside the lock: it may call back into the
  // service (to unregister itself, say).
  Handlers routes;
  {
    ThreadMutexLock guard(lock_);
    // The copy shares ownership, so a handler that unregisters itself stays alive until its
    // OnExiting returns. One registered during the loop is not told.
    routes = routes_;
  }
  for (const auto& entry : routes) {
    entry.second->OnExiting();
  }
}

std::shared_ptr<HttpHandlerBase> RestfulService::FindHandler(std::string& path) {
  ThreadMutexLock guard(lock_);
  if (state_ != Started) {
    return nullptr;
  }
  // The key loses one segment at a time from the right, so the longest route wins. With route
  // "files", "/files/a/b" tries "files/a/b", "files/a" and "files", and path becomes "a/b". Since
  // cuts fall at slashes, "/filesystem" does not match "files".
  std::string key = path;
  std::size_t skip = 0;
  if (!key.empty() && key.front() == '/') {
    key.erase(0, 1);
    skip = 1;
  }
  while (true) {
    auto it = routes_.find(key);
    if (it != routes_.end()) {
      // Counts what to remove from path: the leading slash, the route and one slash after it. That
      // is 1 + 5 + 1 = 7 characters for "/files/a/b"; for "/help" it is 5, which leaves an empty
      // path.
      std::size_t n = skip + key.size();
      if (n < path.size() && path[n] == '/') {
        ++n;
      }
      path.erase(0, std::min(n, path.size()));
      return it->second;
    }
    const auto slash = key.rfind('/');
    if (slash == std::string::npos) {
      return nullptr;
    }
    key.resize(slash);
    // Giving up here means that a route registered as the empty text matches just the paths "" and
    // "/", not every path as a fallback.
    if (key.empty()) {
      return nullptr;
    }
  }
}

RestfulService::Handlers RestfulService::GetHandlers() {
  // The map is copied under the lock, but the handlers in it are shared with the table.
  ThreadMutexLock guard(lock_);
  return routes_;
}

const Logger& RestfulService::GetLogger() const { return logger_; }
