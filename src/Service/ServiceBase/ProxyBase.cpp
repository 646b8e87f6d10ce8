/*
 * Helps a proxy judge the replies of a service: it turns error replies into exceptions, compares
 * the server's version with its own, checks who sent a reply, and makes request ids and deadlines.
 * The functions keep no state between calls. Errors come back as exception pointers instead of
 * being thrown, so the caller chooses where they surface.
 */
#include "Service/ServiceBase/ProxyBase.h"

#include <sstream>
#include <string_view>

#include "Actors/LocalActorRef.h"
#include "Common/Logging/LoggingSystem.h"

namespace proxy_detail {

namespace {

using Error = ServiceBaseProto::ResponseError;

// A macro, because the function name, file and line must be those of the place that uses it.
#define ORVIK_PROXY_FAILURE(exception) Wrapped((exception), __PRETTY_FUNCTION__, __FILE__, __LINE__)

ExecutableVersion::SemVer ServerVersionOf(const ResponseMessage& response) {
  return ExecutableVersion::SemVer(static_cast<uint8_t>(response.Envelope().version_major()),
                                   static_cast<uint8_t>(response.Envelope().version_minor()),
                                   response.Envelope().version_build());
}

}  // namespace

std::exception_ptr CreateException(std::unique_ptr<Message> message) {
  // A null message also gives a null pointer here and so counts as an unknown response.
  auto* response = dynamic_cast<ResponseMessage*>(message.get());
  if (response == nullptr) {
    return ORVIK_PROXY_FAILURE(UnknownException("Unknown response"));
  }
  // Copied, not referenced, because the INVALID_STATE case moves the message that owns the text
  // into the exception.
  const std::string text = response->Envelope().error().message();
  switch (response->Envelope().error().status()) {
    case Error::INTERNAL_ERROR:
      return ORVIK_PROXY_FAILURE(InternalErrorException("Proxy error"));
    case Error::IO_ERROR:
      return ORVIK_PROXY_FAILURE(IoException(text));
    case Error::INVALID_KEY:
      return ORVIK_PROXY_FAILURE(InvalidKeyException("Invalid key."));
    case Error::INVALID_ARGUMENT:
      return ORVIK_PROXY_FAILURE(InvalidArgumentException(text));
    case Error::INVALID_STATE:
      return ORVIK_PROXY_FAILURE(InvalidStateWithErrorException(text, std::shared_ptr<Message>(std::move(message))));
    case Error::UNAUTHORIZED:
      return ORVIK_PROXY_FAILURE(UnauthorizedException(text));
    case Error::EPOCH_ERROR:
      return ORVIK_PROXY_FAILURE(EpochServiceException(text));
    case Error::TERMINATE_CLIENT:
      return ORVIK_PROXY_FAILURE(TerminateClientException(text));
    default:
      return ORVIK_PROXY_FAILURE(UnknownException(text));
  }
}

bool IsServerVersionAcceptable(const ResponseMessage& response) {
  const ExecutableVersion::SemVer& own = CurrentExecutableVersion.version;
  const ExecutableVersion::SemVer server = ServerVersionOf(response);
  // Just the result 1 refuses the server; equal versions and any other result pass.
  if (own.Compare(server) == 1) {
    ORVIK_LOG_ERROR(LoggingSystem::Instance(),
                    "Incompatible versions! Server version: " << server << ", your version: " << own << "!");
    return false;
  }
  return true;
}

std::exception_ptr IncompatibleVersionError(const ResponseMessage& response) {
  const ExecutableVersion::SemVer server = ServerVersionOf(response);
  // The build number is replaced by 0, so a server at 3.4.17 is reported as 3.4.0.
  return ORVIK_PROXY_FAILURE(ClientVersionException(ProxyTexts::kIncompatibleClient,
                                                    CurrentExecutableVersion.version,
                                                    ExecutableVersion::SemVer(server.Major(), server.Minor(), 0)));
}

namespace {

/// The actor's name within its address: what follows the authority of an
/// actor URI, or a local actor's whole name.
std::string_view ActorNameOf(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme != std::string_view::npos) {
    const size_t path = uri.find('/', scheme + 3);
    uri = path == std::string_view::npos ? std::string_view() : uri.substr(path);
  }
  uri = uri.substr(0, uri.find_first_of("?#"));
  while (!uri.empty() && uri.front() == '/') {
    uri.remove_prefix(1);
  }
  return uri;
}

}  // namespace

bool IsFromService(const ResponseMessage& response, const ActorRef& service) {
  const ActorRef sender = response.GetSender();
  // A reply without a sender is accepted, and so is any reply when the service is a local actor.
  // The null check on service has to follow, before its URI is read.
  if (!sender || sender == service || dynamic_cast<const LocalActorRef*>(service.get()) != nullptr) {
    return true;
  }
  if (!service) {
    return false;
  }
  // Both texts stay in locals because ActorNameOf returns views into them. Comparing names alone
  // lets the authority differ between the two URIs.
  const std::string senderUri = sender->GetUri();
  const std::string serviceUri = service->GetUri();
  return ActorNameOf(senderUri) == ActorNameOf(serviceUri);
}

std::string RequestIdText(uint64_t id) {
  std::ostringstream text;
  text << std::hex << id;
  return text.str();
}

uint32_t RandomRequestIdBase() {
  std::random_device device("default");
  std::mt19937 generator(device());
  return static_cast<uint32_t>(generator());
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point now,
                                                    std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Adding a huge timeout to now would overflow the clock, so it is capped at the latest time
  // point. The headroom is converted to milliseconds because converting the timeout to the clock's
  // finer unit for the comparison could itself overflow.
  const auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= headroom) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

#undef ORVIK_PROXY_FAILURE

}  // namespace proxy_detail
