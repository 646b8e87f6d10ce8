/*
 * Drives the external-files entry point between two fakes: an authorizer that accepts one token,
 * and a file system that logs its calls as strings. Each call should pass the authorizer first,
 * then reach the file system, then report to the authorizer. The tests follow that path by
 * comparing the two lists the fakes keep, files_.calls and Reports(). A refusal must leave both
 * lists empty, while a failure in the file system leaves its call in the first list and nothing in
 * the second.
 */
#include "FileSystem/ExternalFiles/ExternalFilesEntryPoint.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "ThrownBy.h"

namespace {

constexpr const char* kRefused = "Invalid workspace access token";

// Accepts the workspace token "good" only, and counts the records it is
// asked to send.
class TokenAuthorizer : public Auth::EntryPointAuthorizer {
 public:
  void Authorize(const AuthorizationParams& params) const override {
    // get_if gives null when the variant holds another kind of credentials, so those are refused
    // with the same message as a wrong token. The null test has to stay first in the condition
    // below, because the second half dereferences the pointer.
    const auto* token = std::get_if<WorkspaceTokenAuthorization>(&params);
    if (token == nullptr || !(token->workspaceAccessToken == "good")) {
      ORVIK_THROW(UnauthorizedException(kRefused));
    }
  }
  void ReportOperation(const std::optional<EntryPointOperation>& operation) const override {
    const ThreadMutexLock lock(mutex_);
    // A report without an operation is kept as an empty string instead of being dropped, so the
    // length of the list still equals the number of reports.
    reports_.push_back(operation ? operation->name : "");
  }
  std::vector<std::string> Reports() const {
    const ThreadMutexLock lock(mutex_);
    return reports_;
  }

 private:
  // Mutable because ReportOperation and Reports are const yet must lock it.
  mutable ThreadMutex mutex_;
  mutable std::vector<std::string> reports_ GUARDED_BY(mutex_);
};

// The file system as the entry point meets it: every call recorded with
// its arguments; a path named "/fail" fails as the file system would.
class RecordedFiles : public ExternalFiles {
 public:
  FileHandle CreateSingleObjectFile(const boost::filesystem::path& path, const std::string& dataStoreName,
                                    const std::string& objectId,
                                    const std::optional<SingleObjectFileMetadata>& metadata) override {
    // Optional arguments are written as "-" when absent, so a missing size can be told from a size
    // of 0. Metadata {7, "etag"} becomes "7/etag".
    Record("single " + path.string() + " " + dataStoreName + " " + objectId + " " +
           (metadata ? std::to_string(metadata->size) + "/" + metadata->checksum : "-"));
    return FileHandle{FileId(1, 2), 3};
  }
  ExternalFileInfo GetExternalFileInfo(const boost::filesystem::path& path) override {
    Record("info " + path.string());
    return ExternalFileInfo{"object", "url", std::string("store")};
  }
  FileHandle CreateHttpFile(const boost::filesystem::path& path, const std::string& url,
                            std::optional<uint64_t> size) override {
    Record("http " + path.string() + " " + url + " " + (size ? std::to_string(*size) : "-"));
    // Differs from the handle of CreateSingleObjectFile, so a test can tell which result the entry
    // point handed back.
    return FileHandle{FileId(4, 2), 5};
  }
  void UpdateHttpFileUrl(const boost::filesystem::path& path, const std::string& url,
                         std::optional<uint64_t> size) override {
    Record("update " + path.string() + " " + url + " " + (size ? std::to_string(*size) : "-"));
  }

  std::vector<std::string> calls;

 private:
  // Stores the call before it may throw, so failing calls are counted too. The leading space in "
  // /fail" ties the match to the start of an argument: "info /fail" throws, "info /a/fail" does
  // not.
  void Record(const std::string& call) {
    calls.push_back(call);
    if (call.find(" /fail") != std::string::npos) {
      ORVIK_THROW(FileSystemException("File is not a single-object external file"));
    }
  }
};

class ExternalFilesEntryPointTest : public ::testing::Test {
 protected:
  const AuthorizationParams good_ = WorkspaceTokenAuthorization{SecureString("good")};
  const AuthorizationParams bad_ = WorkspaceTokenAuthorization{SecureString("bad")};
  RecordedFiles files_;
  std::shared_ptr<TokenAuthorizer> authorizer_ = std::make_shared<TokenAuthorizer>();
  // Declared last because it is built from the address of files_ and from authorizer_; members are
  // destroyed in reverse order, so both outlive it.
  ExternalFilesEntryPoint entryPoint_{&files_, authorizer_};
};

TEST_F(ExternalFilesEntryPointTest, AuthorisedCallsReachTheFileSystemWithoutASizeForLinks) {
  EXPECT_EQ(entryPoint_.CreateSingleObjectFile(good_, "/a.csv", "reports", "dir/a.csv",
                                               SingleObjectFileMetadata{7, "etag"}),
            (FileHandle{FileId(1, 2), 3}));
  EXPECT_EQ(entryPoint_.GetExternalFileInfo(good_, "/a.csv").dataStoreName, "store");
  EXPECT_EQ(entryPoint_.CreateHttpFile(good_, "/l.bin", "https://host/l.bin"), (FileHandle{FileId(4, 2), 5}));
  entryPoint_.UpdateHttpFileUrl(good_, "/l.bin", "https://host/m.bin");
  // The trailing "-" of the last two entries shows that the entry point passes no size for links.
  EXPECT_EQ(files_.calls,
            (std::vector<std::string>{"single /a.csv reports dir/a.csv 7/etag", "info /a.csv",
                                      "http /l.bin https://host/l.bin -", "update /l.bin https://host/m.bin -"}));
  // No record of these operations is sent.
  EXPECT_EQ(authorizer_->Reports(), (std::vector<std::string>{"", "", "", ""}));
}

TEST_F(ExternalFilesEntryPointTest, RefusedCredentialsStopEveryCallBeforeTheFileSystem) {
  ExpectWrapped<UnauthorizedException>([&] { entryPoint_.GetExternalFileInfo(bad_, "/a.csv"); }, kRefused);
  ExpectWrapped<UnauthorizedException>(
      [&] { entryPoint_.CreateSingleObjectFile(bad_, "/a.csv", "reports", "a", std::nullopt); }, kRefused);
  ExpectWrapped<UnauthorizedException>([&] { entryPoint_.CreateHttpFile(bad_, "/l", "http://h"); }, kRefused);
  ExpectWrapped<UnauthorizedException>([&] { entryPoint_.UpdateHttpFileUrl(bad_, "/l", "http://h"); }, kRefused);
  // The fake logs a call before doing anything else, so an empty list shows that the refusal came
  // before the file system was touched.
  EXPECT_TRUE(files_.calls.empty());
  EXPECT_TRUE(authorizer_->Reports().empty());
}

TEST_F(ExternalFilesEntryPointTest, FileSystemFailuresPassUnchangedAndReportNothing) {
  ExpectWrapped<FileSystemException>([&] { entryPoint_.GetExternalFileInfo(good_, "/fail"); },
                                     "File is not a single-object external file");
  ExpectWrapped<FileSystemException>([&] { entryPoint_.UpdateHttpFileUrl(good_, "/fail", "http://h"); },
                                     "File is not a single-object external file");
  // Both calls passed authorization and reached the fake, which logged them before throwing.
  EXPECT_EQ(files_.calls.size(), 2u);
  EXPECT_TRUE(authorizer_->Reports().empty());
}

}  // namespace
