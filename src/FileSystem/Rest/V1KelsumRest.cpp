/*
 * Reports the remote-upload state of one file. V1KelsumRest admits a single sub-path and delegates
 * to FilesHandler, which checks the kelsum's format, then the parameters, and only then asks the
 * facade for the entry and its state. The refusals made here are HttpErrorExceptions that carry
 * the HTTP status.
 */
#include "FileSystem/Rest/V1KelsumRest.h"

#include <ostream>
#include <utility>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "FileSystem/Client/RemoteUploadStateText.h"
#include "FileSystem/Interface/FileSystem.h"

namespace {

constexpr unsigned int kIndent = 4;
/// The first format the API serves; its users call it "2.0".
constexpr KelsumVersion kFirstFormat{4};

}  // namespace

FilesHandler::FilesHandler(FileSystem* fileSystem, FileSystemExtended* extended)
    : fileSystem_(fileSystem), extended_(extended) {}

void FilesHandler::HttpGet(const std::string& /*path*/, const HttpParameters& parameters, std::istream* /*in*/,
                           std::ostream* out) const {
  // Checked first, so an older format answers 405 whatever the parameters are.
  if (GetKelsumContext().GetKelsumVersion() < kFirstFormat) {
    ORVIK_THROW(HttpErrorException("API is only supported on Orvik Kelsum format 2.0 and above.", 405));
  }
  const std::string path = GetParameterValue(parameters, "path", false);
  if (path.empty()) {
    ORVIK_THROW(HttpErrorException("'path' parameter not found, or empty.", 400));
  }
  // A non-empty "path" is certain here, so any other count means something extra was sent; a
  // repeated "path" is refused as well.
  if (parameters.size() != 1) {
    ORVIK_THROW(HttpErrorException("", 400));
  }
  const auto [entry, state] = GetRemoteUploadStatus(path);
  Poco::JSON::Object::Ptr file = new Poco::JSON::Object();
  file->set("id", entry.fileId.ToString());
  // The path is echoed as requested, while the id comes from the entry reached after following
  // links, so for a link the two name different entries.
  file->set("path", path);
  file->set("remoteUpload", RemoteUploadStateToString(state));
  Poco::JSON::Array::Ptr files = new Poco::JSON::Array();
  files->add(file);
  Poco::JSON::Object answer;
  answer.set("files", files);
  answer.stringify(*out, kIndent);
}

std::pair<FsEntry, FsEntryState::RemoteData> FilesHandler::GetRemoteUploadStatus(const std::string& path) const {
  try {
    FsEntry entry = fileSystem_->GetEntry(FileSystem::Path(path),
                                          FileSystem::GetFlags::Type{FileSystem::GetFlags::kFollowLinks});
    if (entry.type == FsEntry::Type::Dir) {
      ORVIK_THROW(HttpErrorException("", 405));
    }
    const FsEntryState::RemoteData state = extended_->GetRemoteUploadState(FileSystem::Path(path));
    return {std::move(entry), state};
  } catch (const InvalidPathException&) {
    // Covers both facade calls above: an InvalidPathException from the entry lookup or from the
    // state query becomes a 404, and other exceptions pass through unchanged.
    ORVIK_THROW(HttpErrorException("", 404));
  }
}

V1KelsumRest::V1KelsumRest(FileSystem* fileSystem, FileSystemExtended* extended) : files_(fileSystem, extended) {}

V1KelsumRest::~V1KelsumRest() = default;

void V1KelsumRest::HttpGet(const std::string& path, const HttpHeaders& /*headers*/, const HttpParameters& parameters,
                           std::istream* in, std::ostream* out) {
  if (path != "files") {
    ORVIK_THROW(HttpErrorException("", 404));
  }
  // The sub-path is used up at this point, and FilesHandler ignores its path argument.
  files_.HttpGet(std::string(), parameters, in, out);
}
