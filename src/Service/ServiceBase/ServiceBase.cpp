#include "Service/ServiceBase/ServiceBase.h"

#include <stdexcept>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"

namespace service_detail {

namespace {

using ExecutableVersion::SemVer;

// Versions compare by major and minor number only where a rule says so; the
// thresholds below include the build.
bool IsCompatible(KeyStackVersion keyStackVersion, const SemVer& client) {
  switch (keyStackVersion) {
    case KeyStackV2:
      return client > SemVer(2, 0, 3613);
    case KeyStackV3:
      return client >= SemVer(3, 0, 5894);
    default:
      return true;
  }
}

bool MajorMinorLower(const SemVer& version, uint8_t major, uint8_t minor) {
  return version.Major() < major || (version.Major() == major && version.Minor() < minor);
}

}  // namespace

void ValidateClientVersion(KeyStackVersion keyStackVersion, const SemVer& client, bool warn, const Logger& logger) {
  const SemVer& own = CurrentExecutableVersion.version;
  if (!IsCompatible(keyStackVersion, client)) {
    ORVIK_LOG_DEBUG(logger,
                    "Failing the communication with a " << client << " client - incompatible (forbidden) versions.");
    ORVIK_THROW(ClientVersionException(ServiceTexts::kIncompatibleClient, own, client));
  }
  if (warn && own.Compare(client) == 2) {
    ORVIK_LOG_WARNING(logger, "Client with version: "
                                  << client << " is trying to connect to server with older version: " << own << "!");
  }
}

SemVer AnswerVersion(KeyStackVersion keyStackVersion, const SemVer& client, const SemVer& own) {
  if (keyStackVersion == KeyStackV1 && own.Major() > 1 && MajorMinorLower(client, 1, 27)) {
    return SemVer(client.Major(), client.Minor(), own.Build());
  }
  return own;
}

SemVer ClientVersionOf(const RequestMessage& request) {
  return SemVer(static_cast<uint8_t>(request.Envelope().version_major()),
                static_cast<uint8_t>(request.Envelope().version_minor()), request.Envelope().version_build());
}

Status TerminateStatusFor(const SemVer& client) {
  return client >= SemVer(2, 3, 4588) ? ServiceBaseProto::ResponseError::TERMINATE_CLIENT
                                      : ServiceBaseProto::ResponseError::INVALID_STATE;
}

void SetServerVersion(ResponseMessage& response, KeyStackVersion keyStackVersion, const SemVer& client) {
  const SemVer version = AnswerVersion(keyStackVersion, client, CurrentExecutableVersion.version);
  response.Envelope().set_version_major(version.Major());
  response.Envelope().set_version_minor(version.Minor());
  response.Envelope().set_version_build(version.Build());
}

void SetError(ResponseMessage& response, Status status, const std::string& text) {
  response.Envelope().mutable_error()->set_status(status);
  response.Envelope().mutable_error()->set_message(text);
}

FailureAnswer AnswerForCurrentException(const SemVer& client, RequestProcessor& processor, bool* handled) {
  using Error = ServiceBaseProto::ResponseError;
  *handled = false;
  FailureAnswer answer;
  answer.text = CurrentExceptionToString("", ExceptionDetails::Level::Detailed);
  try {
    throw;
  } catch (const TerminateClientException&) {
    answer.status = TerminateStatusFor(client);
  } catch (const IoException&) {
    answer.status = Error::IO_ERROR;
  } catch (const InvalidStateException&) {
    answer.status = Error::INVALID_STATE;
  } catch (const InvalidArgumentException&) {
    answer.status = Error::INVALID_ARGUMENT;
  } catch (const std::out_of_range&) {
    // What a request's own content leads to: a tuple without the element
    // asked for, a number outside its enumeration (a lock type).
    answer.status = Error::INVALID_ARGUMENT;
  } catch (const SerializationException&) {
    // Request bytes that do not decode (a version vector).
    answer.status = Error::INVALID_ARGUMENT;
  } catch (const NotImplementedException&) {
    // Asks for what the service does not have (a stored procedure).
    answer.status = Error::INVALID_ARGUMENT;
  } catch (const UnauthorizedException&) {
    answer.status = Error::UNAUTHORIZED;
    answer.trace = true;
  } catch (const std::exception& e) {
    answer.status = Error::INTERNAL_ERROR;
    *handled = processor.HandleException(e);
  } catch (...) {
    answer.status = Error::INTERNAL_ERROR;
  }
  return answer;
}

}  // namespace service_detail
