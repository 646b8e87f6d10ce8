#include "FileSystem/Rest/ExternalFilesRest.h"

#include <ostream>
#include <utility>

#include <Poco/JSON/Object.h>
#include <boost/filesystem/path.hpp>

#include "FileSystem/Rest/RequestParameters.h"
#include "KeyStore/SnapshotManager/RestfulServiceHelper.h"

ExternalFilesRest::ExternalFilesRest(ExternalFiles* files,
                                     std::shared_ptr<const Auth::EntryPointAuthorizer> authorizer)
    : entryPoint_(files, std::move(authorizer)) {}

ExternalFilesRest::~ExternalFilesRest() = default;

void ExternalFilesRest::HttpGet(const std::string& path, const HttpHeaders& headers,
                                const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  if (path != "single-object-file") {
    DefaultHttpHandler(path, headers, parameters, in, out);
    return;
  }
  const AuthorizationParams credentials = RestfulServiceHelper::GetWorkspaceTokenAuthorization(parameters);
  const boost::filesystem::path file(GetParameterValue(parameters, "path", true));
  const ExternalFileInfo info = entryPoint_.GetExternalFileInfo(credentials, file);
  Poco::JSON::Object answer;
  answer.set("objectId", info.objectId);
  if (info.dataStoreName) {
    answer.set("datastore", *info.dataStoreName);
  }
  answer.stringify(*out, 0);
}

void ExternalFilesRest::HttpPut(const std::string& path, const HttpHeaders& headers,
                                const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  const AuthorizationParams credentials = RestfulServiceHelper::GetWorkspaceTokenAuthorization(parameters);
  const boost::filesystem::path file(GetParameterValue(parameters, "path", true));
  if (path == "single-object-file") {
    const std::string dataStore = GetParameterValue(parameters, "datastore", true);
    const std::string objectId = GetParameterValue(parameters, "object-id", true);
    const std::optional<SingleObjectFileMetadata> metadata =
        FileSystemRestParsing::ParseSingleObjectFileMetadata(parameters);
    static_cast<void>(entryPoint_.CreateSingleObjectFile(credentials, file, dataStore, objectId, metadata));
  } else if (path == "http-link-file") {
    static_cast<void>(entryPoint_.CreateHttpFile(credentials, file, GetParameterValue(parameters, "url", true)));
  } else if (path == "http-link-file-url") {
    entryPoint_.UpdateHttpFileUrl(credentials, file, GetParameterValue(parameters, "url", true));
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}
