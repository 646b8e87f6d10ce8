/*
 * Turns the platform's list of daemon ports into the ports whose daemons can be worked with. A
 * port passes a cheap numeric range test first, and only then is it asked over HTTP for its
 * information document, whose major version decides. A failed request or an unusable document
 * becomes an empty optional and drops that one port, while a stop request leaves as an exception
 * and ends the whole scan. The one state shared between calls is an atomic counter that numbers
 * trace lines.
 */
#include "Daemon/OrvikPortFinder.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include <chrono>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Platform/Linux/OrvikPortFinderLinux.h"
#include "Rest/HttpClient.h"

namespace {

constexpr char kProbeAddress[] = "127.0.0.1";
constexpr char kProbePath[] = "/app/info";

std::atomic<uint64_t> g_tracedCalls{0};

// One unsigned comparison tests both bounds, because a port below the lowest wraps to a large
// value: 7777 gives 65535, above the span of 11500, while 19278 gives exactly 11500 and is inside.
// Without the cast the subtraction would be done in int, and low ports would give negative values
// that pass.
bool OutsideRange(uint16_t port) {
  return static_cast<uint16_t>(port - OrvikPortFinder::kLowestPort) >
         OrvikPortFinder::kHighestPort - OrvikPortFinder::kLowestPort;
}

// The member `name` of `object` as an object; null when absent or of
// another kind.
Poco::JSON::Object::Ptr ObjectMember(const Poco::JSON::Object::Ptr& object, const std::string& name) {
  if (object.isNull() || !object->has(name)) {
    return nullptr;
  }
  return object->getObject(name);
}

}  // namespace

bool IsCompatibleMajorVersion(uint8_t major) { return major >= OrvikPortFinder::kLowestMajorVersion; }

std::vector<uint16_t> OrvikPortFinder::FindPorts(const std::atomic<bool>& stopping) {
  std::vector<uint16_t> ports = OrvikPortFinderLinux::FindPorts();
  FilterPortsByProductVersion(&ports, stopping);
  return ports;
}

std::vector<uint16_t> OrvikPortFinder::FindCandidatePorts() {
  std::vector<uint16_t> ports = OrvikPortFinderLinux::FindPorts();
  std::erase_if(ports, OutsideRange);
  return ports;
}

void OrvikPortFinder::FilterPortsByProductVersion(std::vector<uint16_t>* ports, const std::atomic<bool>& stopping) {
  const Logger& root = LoggingSystem::Instance();
  const bool traced = root.IsEnabled(LogLevel::kDebug);
  const uint64_t call = traced ? ++g_tracedCalls : 0;
  const auto began = std::chrono::steady_clock::now();
  if (traced) {
    ORVIK_LOG_DEBUG(root, "FilterPortsByProductVersion[" << call << "](" << ports->size() << ") entered");
  }
  // Needs debug level both at entry and now, so an exit line never appears without its entry line.
  const auto traceExit = [&](const char* ending) {
    if (traced && root.IsEnabled(LogLevel::kDebug)) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      ORVIK_LOG_DEBUG(root,
                      "FilterPortsByProductVersion[" << call << "] exited (" << elapsed.count() << " ms)" << ending);
    }
  };
  try {
    // Compacts in place: `kept` never exceeds `i`, so a write cannot overwrite a port still to be
    // read. If the second of three ports fails, the third moves to index 1 and the size becomes 2.
    // An exception skips the resize, leaving the old length with a partly rewritten front.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ports->size(); ++i) {
      const uint16_t port = (*ports)[i];
      if (stopping.load()) {
        ORVIK_LOG_NOTICE(root, "Interrupting OrvikPortFinder on stop");
        ORVIK_THROW(InvalidStateException("Orvik daemon is stopping"));
      }
      if (OutsideRange(port)) {
        continue;
      }
      const std::optional<uint8_t> major = QueryMajorVersion(port);
      if (major && IsCompatibleMajorVersion(*major)) {
        (*ports)[kept++] = port;
      }
    }
    ports->resize(kept);
  } catch (...) {
    traceExit(" with an exception.");
    throw;
  }
  traceExit(".");
}

std::optional<uint8_t> OrvikPortFinder::QueryMajorVersion(uint16_t port) {
  const std::unique_ptr<HttpClient> client = MakeHttpClient(kProbeAddress, port);
  if (!client->HttpRequest("GET", kProbePath, {}, {}, HttpClientBase::kDisplay)) {
    return std::nullopt;
  }
  const std::optional<uint8_t> major = MajorVersionOf(client->GetJsonObject());
  if (!major) {
    ORVIK_LOG_DEBUG(LoggingSystem::Instance(), "Skipping port " << port << ": no product version in its answer");
  }
  return major;
}

std::optional<uint8_t> OrvikPortFinder::MajorVersionOf(const JsonObjectPtr& document) {
  try {
    const Poco::JSON::Object::Ptr version = ObjectMember(ObjectMember(document, "process"), "version");
    if (version.isNull() || !version->has("versionMajor")) {
      return std::nullopt;
    }
    // The conversion throws for a value that does not fit, such as 300, and the handlers below
    // turn that into no version.
    return version->getValue<uint8_t>("versionMajor");
  } catch (const Poco::Exception&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::unique_ptr<HttpClient> OrvikPortFinder::MakeHttpClient(const std::string& address, uint16_t port) {
  // Captures copies, so the callback does not depend on the caller's `address` outliving this
  // call.
  return std::make_unique<HttpClient>([address, port] {
    return HttpClientConnection{address, port, kProbeTimeoutSeconds, kMostProbeReplyBytes};
  });
}
