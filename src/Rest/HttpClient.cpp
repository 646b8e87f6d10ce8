#include "Rest/HttpClient.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Rest/CloseOnExecStreamSocket.h"

namespace {

constexpr std::size_t kReadBufferSize = 4096;
// Everything but the unreserved characters is escaped in query names and
// values.
const char* const kQueryReserved = "!#$&'()*+,/:;=?@[]";

std::string BuildTarget(const std::string& path, const HttpClientBase::QueryParameters& parameters) {
  std::string target = path.empty() ? "/" : path;
  const char* separator = "?";
  for (const auto& [name, value] : parameters) {
    target += separator;
    Poco::URI::encode(name, kQueryReserved, target);
    target += '=';
    Poco::URI::encode(value, kQueryReserved, target);
    separator = "&";
  }
  return target;
}

// The body, read while it stays within `limit` bytes (0: no limit) and
// `deadline`; nothing when it passes either.
std::optional<std::string> ReadBody(std::istream& in, std::size_t limit,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string body;
  char buffer[kReadBufferSize];
  // Each wait for more (the peek) lasts one receive time-out at most; what
  // has come is taken as it is, so a reply that trickles in byte by byte is
  // looked at after every byte, not after a full buffer.
  while (in.peek() != std::char_traits<char>::eof()) {
    const auto got = static_cast<std::size_t>(in.readsome(buffer, sizeof(buffer)));
    if ((limit != 0 && body.size() + got > limit) || (deadline && std::chrono::steady_clock::now() > *deadline)) {
      return std::nullopt;
    }
    body.append(buffer, got);
  }
  return body;
}

// The JSON parser only accepts an object or an array at the top; a body
// that is a single JSON value of another kind parses as the one element of
// an array.
bool IsSingleJsonScalar(const std::string& body) {
  try {
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var value = parser.parse("[" + body + "]");
    return value.extract<Poco::JSON::Array::Ptr>()->size() == 1;
  } catch (const Poco::Exception&) {
    return false;
  }
}

}  // namespace

struct HttpClient::State {
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  std::size_t mostBodyBytes = 0;
  int64_t timeoutSeconds = 0;
  Poco::Dynamic::Var lastValue;
  Poco::JSON::Object::Ptr lastObject;
  Poco::JSON::Array::Ptr lastArray;
};

HttpClient::HttpClient(ConnectionProvider provider)
    : provider_(std::move(provider)), state_(std::make_unique<State>()) {}

HttpClient::~HttpClient() = default;

Poco::Dynamic::Var HttpClient::GetResponse() { return state_->lastValue; }

JsonObjectPtr HttpClient::GetJsonObject() { return state_->lastObject; }

JsonArrayPtr HttpClient::GetJsonArray() { return state_->lastArray; }

bool HttpClient::HttpGet(const std::string& path, const QueryParameters& parameters, const HttpHeaders& headers,
                         DisplayError display) {
  return HttpRequest(Poco::Net::HTTPRequest::HTTP_GET, path, parameters, headers, display);
}

bool HttpClient::HttpPut(const std::string& path, const QueryParameters& parameters, const HttpHeaders& headers,
                         DisplayError display) {
  return HttpRequest(Poco::Net::HTTPRequest::HTTP_PUT, path, parameters, headers, display);
}

bool HttpClient::HttpPost(const std::string& path, const QueryParameters& parameters, const HttpHeaders& headers,
                          DisplayError display) {
  return HttpRequest(Poco::Net::HTTPRequest::HTTP_POST, path, parameters, headers, display);
}

bool HttpClient::HttpDelete(const std::string& path, const QueryParameters& parameters, const HttpHeaders& headers,
                            DisplayError display) {
  return HttpRequest(Poco::Net::HTTPRequest::HTTP_DELETE, path, parameters, headers, display);
}

Poco::Net::SocketAddress HttpClient::GetSocketAddress() const {
  if (!state_->session) {
    ORVIK_THROW(InvalidSessionException("HttpClient has no session!"));
  }
  return state_->session->socket().address();
}

HttpClient::State& HttpClient::GetSession() {
  if (state_->session) {
    return *state_;
  }
  const HttpClientConnection connection = provider_();
  if (connection.host.empty()) {
    return *state_;
  }
  // Over a socket no child process inherits.
  state_->session = std::make_unique<Poco::Net::HTTPClientSession>(NewCloseOnExecStreamSocket());
  state_->session->setHost(connection.host);
  state_->session->setPort(connection.port);
  const Poco::Timespan timeout(connection.timeoutSeconds, 0);
  state_->session->setTimeout(timeout, timeout, timeout);
  state_->mostBodyBytes = connection.mostBodyBytes;
  state_->timeoutSeconds = connection.timeoutSeconds;
  return *state_;
}

bool HttpClient::HttpRequest(const std::string& method, const std::string& path, const QueryParameters& parameters,
                             const HttpHeaders& headers, DisplayError display) {
  State& state = GetSession();
  if (!state.session) {
    return false;
  }
  Poco::Net::HTTPClientSession& session = *state.session;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (state.timeoutSeconds > 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(state.timeoutSeconds);
  }
  try {
    Poco::Net::HTTPRequest request(method, BuildTarget(path, parameters), Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : headers) {
      request.add(name, value);
    }
    // Without a length the library would stream a PUT or POST body until
    // the connection closes, and a server reading the body would wait for it.
    if (method == Poco::Net::HTTPRequest::HTTP_PUT || method == Poco::Net::HTTPRequest::HTTP_POST) {
      request.setContentLength(0);
    }
    session.sendRequest(request);

    state.lastValue.empty();
    state.lastObject = nullptr;
    state.lastArray = nullptr;

    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    const std::optional<std::string> read = ReadBody(in, state.mostBodyBytes, deadline);
    if (!read) {
      if (display == kDisplay) {
        std::cerr << "Request failed: the reply is longer than " << state.mostBodyBytes << " bytes or slower than "
                  << state.timeoutSeconds << " s" << std::endl;
      }
      session.reset();
      return false;
    }
    const std::string& body = *read;

    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
      if (display == kDisplay) {
        std::cerr << "Request failed with: " << Poco::Net::HTTPResponse::getReasonForStatus(response.getStatus())
                  << "\n"
                  << body << std::endl;
      }
      return false;
    }

    Poco::Dynamic::Var value;
    try {
      Poco::JSON::Parser parser;
      value = parser.parse(body);
    } catch (const Poco::Exception&) {
      if (!IsSingleJsonScalar(body)) {
        // A reply that is not JSON (an empty one included) still answered
        // the request.
        return true;
      }
    }
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
      state.lastObject = value.extract<Poco::JSON::Object::Ptr>();
      state.lastValue = value;
    } else if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
      state.lastArray = value.extract<Poco::JSON::Array::Ptr>();
      state.lastValue = value;
    } else {
      ORVIK_THROW(SystemException("Response is not a JSON object."));
    }
    return true;
  } catch (const std::exception& e) {
    session.reset();
    if (display == kDisplay) {
      if (dynamic_cast<const Poco::Net::ConnectionRefusedException*>(&e) != nullptr) {
        std::cerr << "Orvik is currently not running on this instance." << std::endl;
      } else if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) {
        std::cerr << poco->displayText() << std::endl;
      } else {
        std::cerr << e.what() << std::endl;
      }
    }
  } catch (...) {
    session.reset();
    if (display == kDisplay) {
      std::cerr << "unknown type" << std::endl;
    }
  }
  return false;
}
