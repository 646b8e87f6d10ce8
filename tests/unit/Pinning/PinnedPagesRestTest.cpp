// The pinned-page count of GET /pin, answered by the real data cache actor
// "DataCache" over a real cache directory, behind the REST handler "pin" on
// 127.0.0.1. The facade in front names one file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "FileSystem/Interface/Pinning.h"
#include "FileSystem/Pinning/PinningRest.h"
#include "RestCall.h"
#include "Rest/RestfulService.h"
#include "unit/CacheAdapter/AdapterFixture.h"

namespace {

using adapter_test::kBlockSize;

// The ids differ in their first number, so a count taken for one file can't be met by the pages of
// the other.
const FileId kPinnedFile(41, 1);
const FileId kOtherFile(42, 1);

/// Names the two files by "pinned" and "other"; every other path is invalid.
class TwoFiles final : public FileSystemPinning, public FileSystemPinnedRoots, public FileSystemEntryLookup {
 public:
  // The lookup comes first, so an unknown path throws here instead of counting as not pinned.
  bool IsPinned(const boost::filesystem::path& path) override { return GetEntry(path, 0).fileId == kPinnedFile; }
  PinningOutcome Pin(const boost::filesystem::path& path) override { return {GetEntry(path, 0).fileId}; }
  PinningOutcome Unpin(const boost::filesystem::path& path) override { return {GetEntry(path, 0).fileId}; }
  std::vector<PinnedEntryInfo> GetPinnedRootsInfo() override { return {}; }
  std::vector<FsEntryStateRecord> GetEntriesState(const std::vector<boost::filesystem::path>& /*paths*/) override {
    return {};
  }
  FsEntry GetEntry(const boost::filesystem::path& path, GetFlags /*flags*/) override {
    FsEntry entry;
    if (path == "pinned") {
      entry.fileId = kPinnedFile;
    } else if (path == "other") {
      entry.fileId = kOtherFile;
    } else {
      ORVIK_THROW(InvalidPathException());
    }
    return entry;
  }
  boost::filesystem::path GetEntryPath(const FileId& /*id*/, uint32_t /*snapshotId*/) override { return {}; }
};

class PinnedPagesRestTest : public adapter_test::AdapterFixture {
 protected:
  PinnedPagesRestTest() {
    Configure("Size", 1u);
    Configure("PageIndexFlushInterval", 0u);
    Configure("UploadDelay", 3600000u);
    MakeAdapter();
    StartWithFileStore();
    // One object serves as all three facade interfaces. It is passed by raw pointer, while the
    // adapter must already have been made by the calls above.
    service_.RegisterHandler("pin", std::make_shared<PinningRest>(&files_, &files_, &files_, adapter_));
    service_.Start();
  }
  // Stopping here ends the service while the facade and the fixture's adapter still exist, since
  // members and the base are destroyed after this body.
  ~PinnedPagesRestTest() override { service_.Stop(); }

  /// Writes blocks of the file into the data cache, pinned when asked.
  void Write(const FileId& file, const std::vector<std::string>& blocks, bool pin) {
    EnsureFile(file);
    BlockStore::PutRequest put = MakePut(file, blocks, 0, blocks.size() * kBlockSize);
    if (pin) {
      // The flag belongs to the whole request, so one call pins all its blocks or none.
      put.flags |= BlockStore::PutRequest::kPin;
    }
    PutThrough(adapter_, &put);
  }
  uint64_t PinnedPages(const std::string& path) {
    const RestCallTest::Reply reply =
        RestCallTest::Call(service_.GetPort(), "GET", "/pin", {{"path", path}, {"pinnedPages", ""}});
    // A fatal ASSERT can't be used in a function that returns a value, so a refused request is
    // reported with its body and parsing still goes on.
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
    return object->getValue<uint64_t>("pinnedPages");
  }

  // Declared before the service, and so destroyed after it, because the handler keeps pointers to
  // it.
  TwoFiles files_;
  // Port 0 lets the system choose a free port, which the calls read back with GetPort.
  RestfulService service_{"127.0.0.1", 0, "PinnedPagesRestTest"};
};

TEST_F(PinnedPagesRestTest, ThePageCountIsTheDataCachesPinnedPagesOfTheFile) {
  EXPECT_EQ(PinnedPages("pinned"), 0u);
  Write(kPinnedFile, {"one", "two", "three"}, true);
  // These two unpinned blocks share the cache: a count of all pages would give 5, not 3.
  Write(kOtherFile, {"four", "five"}, false);
  EXPECT_EQ(PinnedPages("pinned"), 3u);
  EXPECT_EQ(PinnedPages("other"), 0u);
  // Called directly because PinnedPages expects status 200, while the facade throws for this path.
  const RestCallTest::Reply missing =
      RestCallTest::Call(service_.GetPort(), "GET", "/pin", {{"path", "nowhere"}, {"pinnedPages", ""}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "The path is invalid.");
}

}  // namespace
