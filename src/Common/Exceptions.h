// The system's exception classes. Each is thrown inside ExceptionWrapper
// (see ORVIK_THROW); the classes themselves stay plain.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class Message;

#define ORVIK_EXCEPTION_CLASS(Name, Base) \
  class Name : public Base {              \
    using BaseType = Base;                \
                                          \
   public:                                \
    using BaseType::BaseType;             \
  }

// A class with a fixed default text besides the constructors of its base.
#define ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(Name, Base, defaultText) \
  class Name : public Base {                                        \
    using BaseType = Base;                                          \
                                                                    \
   public:                                                          \
    using BaseType::BaseType;                                       \
    Name() : BaseType(defaultText) {}                               \
  }

// Classes that carry no message at all.
#define ORVIK_BARE_EXCEPTION_CLASS(Name) \
  class Name : public std::exception {}

ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(AssertionFailedException, std::runtime_error, "Assertion failed.");
ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(NotImplementedException, std::runtime_error,
                                   "This operation is not implemented.");
ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(InternalErrorException, std::runtime_error, "Internal error.");
ORVIK_EXCEPTION_CLASS(InvalidStateException, std::runtime_error);
ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(InvalidArgumentException, std::runtime_error, "Invalid argument");
ORVIK_EXCEPTION_CLASS(TimeoutException, std::runtime_error);
ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(TransportException, std::runtime_error, "Transport failure.");
ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(IoException, std::runtime_error, "I/O error.");
ORVIK_EXCEPTION_CLASS(InvalidKeyException, std::runtime_error);
ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(UnauthorizedException, std::runtime_error, "Unauthorized!");
ORVIK_EXCEPTION_CLASS(FileSystemException, std::runtime_error);
ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(InvalidPathException, FileSystemException, "The path is invalid.");
ORVIK_EXCEPTION_CLASS(DirExistsException, FileSystemException);
ORVIK_EXCEPTION_CLASS(FileExistsException, FileSystemException);
ORVIK_EXCEPTION_CLASS(NotEnoughDiskSpaceException, std::runtime_error);
ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(AuthorizationException, std::runtime_error, "Authorization exception.");
ORVIK_EXCEPTION_CLASS(CryptoException, std::runtime_error);
ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(WrongCredentialsException, CryptoException,
                                   "Hmm, that didn't work. Please check your username / password.");
ORVIK_EXCEPTION_CLASS(UserException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(InvalidSessionException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(InvalidConfigException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(SnapshotException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(VersionIdError, std::runtime_error);
ORVIK_EXCEPTION_CLASS(VersionError, std::runtime_error);
ORVIK_EXCEPTION_CLASS(SerializationException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(KelsumVersionException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(UnsupportedLayoutFeatureException, KelsumVersionException);
ORVIK_EXCEPTION_CLASS(CriticalKelsumStartupException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(MetadataCorruptedException, CriticalKelsumStartupException);
// A local system facility failed; also built from an operating-system error
// number ("System error " and the number).
class SystemException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  explicit SystemException(int errorNumber) : std::runtime_error("System error " + std::to_string(errorNumber)) {}
};
ORVIK_EXCEPTION_CLASS(LockingException, std::runtime_error);
// A handle's lock ended while it was open (the node's lease lapsed, or the
// hub took its locks back): nothing the handle does can get it back, unlike
// a lock another holder keeps.
ORVIK_EXCEPTION_CLASS(LockLostException, std::runtime_error);
inline constexpr char kLockLostText[] = "The file lock was lost: close the file and open it again.";
/// A flush under a lock whose push left the file's change unsent.
inline constexpr char kLockedChangeUnsentText[] =
    "The change made under the file lock did not reach the hub and was dropped: close the file and open it again.";
ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(InitException, std::runtime_error, "Initialization error.");

namespace FileStore {
ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(FileTooBigException, std::runtime_error, "File size limit exceeded.");
}

// Made from a service response whose status is invalid-state-with-error; the
// response stays reachable so the receiving proxy can inspect it further.
class InvalidStateWithErrorException : public InvalidStateException {
 public:
  InvalidStateWithErrorException(const std::string& message, std::shared_ptr<Message> response)
      : InvalidStateException(message), response_(std::move(response)) {}
  const std::shared_ptr<Message>& Response() const { return response_; }

 private:
  std::shared_ptr<Message> response_;
};

// Thrown by a local REST handler to answer with the given status.
class HttpErrorException : public std::runtime_error {
 public:
  HttpErrorException(const std::string& message, int32_t statusCode)
      : std::runtime_error(message), statusCode_(statusCode) {}
  int32_t StatusCode() const { return statusCode_; }

 private:
  int32_t statusCode_;
};

// A failed HTTP exchange; its message is the HTTP failure text.
class HttpException : public std::runtime_error {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  /// Whether the failure text shows the body. A withheld body (that of an
  /// exchange carrying credentials) stays reachable through Body() only, and
  /// the text gives its length instead.
  enum class BodyInText : uint8_t { Shown, Withheld };

  HttpException(std::string url, std::string method, int32_t statusCode, Headers headers, std::string body,
                BodyInText bodyInText = BodyInText::Shown);

  // The failure text of an exchange, also built by HTTP stores from a
  // failed response.
  static std::string FailureText(const std::string& url, const std::string& method, int32_t statusCode,
                                 const Headers& headers, const std::string& body,
                                 BodyInText bodyInText = BodyInText::Shown);

  const std::string& Url() const { return url_; }
  const std::string& Method() const { return method_; }
  int32_t StatusCode() const { return statusCode_; }
  const Headers& ResponseHeaders() const { return headers_; }
  const std::string& Body() const { return body_; }

 private:
  std::string url_;
  std::string method_;
  int32_t statusCode_;
  Headers headers_;
  std::string body_;
};

// A call to an actor that has stopped; carries no message of its own.
class ActorStoppedException : public std::exception {
 public:
  const char* what() const noexcept override { return "ActorStoppedException"; }
};

class SnapshotDoesNotExistException : public SnapshotException {
 public:
  SnapshotDoesNotExistException(const std::string& message, uint32_t snapshotId)
      : SnapshotException(message), snapshotId_(snapshotId) {}
  uint32_t SnapshotId() const { return snapshotId_; }

 private:
  uint32_t snapshotId_;
};

// Base of the object-store errors. The one-byte flag is set by the subclass
// and read by the object-store components.
class ObjectStoreException : public std::runtime_error {
 public:
  explicit ObjectStoreException(const std::string& message, uint8_t flag = 0)
      : std::runtime_error(message), flag_(flag) {}
  uint8_t Flag() const { return flag_; }

 private:
  uint8_t flag_;
};

#define ORVIK_OBJECT_STORE_EXCEPTION_CLASS(Name, Base, flagValue, defaultText)            \
  class Name : public Base {                                                              \
   public:                                                                                \
    explicit Name(const std::string& message = defaultText) : Base(message, flagValue) {} \
                                                                                          \
   protected:                                                                             \
    Name(const std::string& message, uint8_t flag) : Base(message, flag) {}               \
  }

ORVIK_OBJECT_STORE_EXCEPTION_CLASS(ObjectStoreInaccessibleException, ObjectStoreException, 1,
                                   "Object store is not accessible.");
ORVIK_OBJECT_STORE_EXCEPTION_CLASS(ObjectNotFoundException, ObjectStoreException, 0, "Object not found!");
ORVIK_OBJECT_STORE_EXCEPTION_CLASS(BucketNotFoundException, ObjectStoreException, 1, "Bucket not found!");
ORVIK_OBJECT_STORE_EXCEPTION_CLASS(ObjectStoreConnectionResetException, ObjectStoreException, 0,
                                   "Connection was reset, retrying on new connection.");

// The remaining classes of the system, each with its base. The setting
// validation refusals live with the setting definitions (ConfigManager).
ORVIK_EXCEPTION_CLASS(ObjectStoreAccessDeniedException, ObjectStoreException);
ORVIK_EXCEPTION_CLASS(ObjectStoreAccessException, ObjectStoreException);
ORVIK_EXCEPTION_CLASS(ObjectStoreAuthException, ObjectStoreException);
ORVIK_EXCEPTION_CLASS(ObjectStoreInjectedException, ObjectStoreException);
ORVIK_EXCEPTION_CLASS(ObjectStoreOperationCancelledException, ObjectStoreException);
ORVIK_EXCEPTION_CLASS(AzureException, ObjectStoreException);
ORVIK_EXCEPTION_CLASS(BucketNotEmptyException, ObjectStoreException);
ORVIK_EXCEPTION_CLASS(DependentOperationException, ObjectStoreException);
ORVIK_EXCEPTION_CLASS(S3StoreException, ObjectStoreException);
ORVIK_EXCEPTION_CLASS(HttpStoreException, ObjectStoreException);
ORVIK_EXCEPTION_CLASS(ExpiredPresignedUrlException, HttpStoreException);
ORVIK_EXCEPTION_CLASS(HttpStoreInvalidChecksumException, HttpStoreException);

ORVIK_EXCEPTION_CLASS(BadValueException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(BindToPortException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(BrokenLayoutException, InternalErrorException);
ORVIK_EXCEPTION_CLASS(IndexKeyCollision, InternalErrorException);
ORVIK_EXCEPTION_CLASS(KelsumStartupException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(CacheDirMissingException, KelsumStartupException);
ORVIK_EXCEPTION_CLASS(CacheLocationUnreachableException, KelsumStartupException);
ORVIK_EXCEPTION_CLASS(CacheStoppedException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(CannotCreateEntryException, FileSystemException);
ORVIK_EXCEPTION_CLASS(ClientRejectedException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(CompressionException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(ConflictException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(UnresolvableConflictException, ConflictException);
ORVIK_EXCEPTION_CLASS(ConflictingPrincipalException, UserException);
ORVIK_EXCEPTION_CLASS(LoggedOutUserException, UserException);
ORVIK_EXCEPTION_CLASS(DataCorruptedException, CriticalKelsumStartupException);
ORVIK_EXCEPTION_CLASS(StaleMetadataException, CriticalKelsumStartupException);
ORVIK_EXCEPTION_CLASS(DataStoresException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(DataStoreAlreadyExistsException, DataStoresException);
ORVIK_EXCEPTION_CLASS(DataStoreHasLinkedFilesException, DataStoresException);
ORVIK_EXCEPTION_CLASS(DataStoreNotFoundException, DataStoresException);
ORVIK_EXCEPTION_CLASS(DataStoreObjectAccessException, DataStoresException);
ORVIK_EXCEPTION_CLASS(DirNotEmptyException, FileSystemException);
ORVIK_EXCEPTION_CLASS(FileReadOnlyException, FileSystemException);
ORVIK_EXCEPTION_CLASS(IsDirException, FileSystemException);
ORVIK_EXCEPTION_CLASS(NotDirException, FileSystemException);
ORVIK_EXCEPTION_CLASS(SymlinkTooDeepException, FileSystemException);
ORVIK_EXCEPTION_CLASS(NameTooLongException, FileSystemException);
ORVIK_EXCEPTION_CLASS(HttpLinkFileException, FileSystemException);
ORVIK_EXCEPTION_CLASS(HttpLinkFileSizeMismatchException, HttpLinkFileException);
ORVIK_EXCEPTION_CLASS(HttpLinkFileTransportErrorException, HttpLinkFileException);
ORVIK_EXCEPTION_CLASS(HttpLinkFileUnavailableException, HttpLinkFileException);
ORVIK_EXCEPTION_CLASS(ElevatedPermissionsException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(EpochServiceException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(InvalidAuditDirId, std::runtime_error);
ORVIK_EXCEPTION_CLASS(InvalidKelsumKeyException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(InvalidIteratorException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(InvalidSettingsConfigFile, std::runtime_error);
ORVIK_EXCEPTION_CLASS(KeyStackVersionException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(KeyStoreCommitException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(KeyValueParseException, AssertionFailedException);
// A kelsum that cannot be found, with the one-byte code of the lookup that
// failed (0 unless the lookup names a finer one); the local REST service
// answers it with the code one up, so that no caller reads 0 as success.
class OrvikFsNotFoundException : public SystemException {
 public:
  using SystemException::SystemException;
  OrvikFsNotFoundException(const std::string& message, uint8_t errorCode)
      : SystemException(message), errorCode_(errorCode) {}
  uint8_t ErrorCode() const { return errorCode_; }

 private:
  uint8_t errorCode_ = 0;
};
ORVIK_EXCEPTION_CLASS(MaxAttributeSizeExceededException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(MissingAuditDirectory, std::runtime_error);
ORVIK_EXCEPTION_CLASS(NoKelsumPermissionsException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(NotLockedException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(ObjectParseException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(OperationCancelledException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(PinRangeNotFoundException, std::runtime_error);
// An epoch step the hub refused; the text ends in "Error code: " and the code.
class ReportEpochException : public std::runtime_error {
 public:
  ReportEpochException(const std::string& message, uint64_t errorCode)
      : std::runtime_error(message + (message.empty() ? "" : " ") + "Error code: " + std::to_string(errorCode)),
        errorCode_(errorCode) {}
  uint64_t ErrorCode() const { return errorCode_; }

 private:
  uint64_t errorCode_;
};

// The same, naming the node: "NodeId: <id> Error code: <code>".
class ReportEpochExtendedException : public ReportEpochException {
 public:
  ReportEpochExtendedException(uint32_t nodeId, uint64_t errorCode, const std::string& message)
      : ReportEpochException(message + (message.empty() ? "" : " ") + "NodeId: " + std::to_string(nodeId),
                             errorCode),
        nodeId_(nodeId) {}
  uint32_t NodeId() const { return nodeId_; }

 private:
  uint32_t nodeId_;
};
ORVIK_EXCEPTION_CLASS(RequestDroppedException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(ResourceNotFoundException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(RetryOperationException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(ScramException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(ServiceException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(StoredProcException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(TerminateClientException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(UnknownException, std::runtime_error);
ORVIK_EXCEPTION_CLASS(WebServiceNotAvailableException, std::runtime_error);

ORVIK_BARE_EXCEPTION_CLASS(MapFullException);
ORVIK_BARE_EXCEPTION_CLASS(MutexNotLockedException);

namespace BlockStore {
ORVIK_BARE_EXCEPTION_CLASS(OperationCanceledException);
}

namespace ObjectLayout {
ORVIK_BARE_EXCEPTION_CLASS(ObjectSerializerParseException);
}
