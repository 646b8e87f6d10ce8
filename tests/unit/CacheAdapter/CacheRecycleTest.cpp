// A cache whose files neither open nor recover is recycled: a fresh engine
// over a reset cache, which serves again, and a warning that names the dirty
// pages, never uploaded, that went with the old files.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "BlockStore/CacheAdapter/CacheAdapter.h"
#include "LogCapture.h"
#include "unit/CacheAdapter/AdapterFixture.h"

namespace adapter_test {
namespace {

using BlockStore::CacheControl;

const FileId kFile(13, 1);

class CacheRecycleTest : public AdapterFixture {
 protected:
  CacheRecycleTest() {
    Configure("Size", 1u);
    Configure("PageIndexFlushInterval", 0u);
    // The written page stays dirty: nothing is uploaded.
    Configure("UploadDelay", 3600000u);
  }

  boost::filesystem::path DataFile() const { return CacheDirectory() / "store"; }
};

void Overwrite(const boost::filesystem::path& path, std::streamoff at, const std::string& bytes) {
  std::fstream file(path.string(), std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(at);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(CacheRecycleTest, AnUnrecoverableDataFileIsResetNamingTheDirtyPagesItLoses) {
  struct Damage {
    const char* name;
    std::function<void(const boost::filesystem::path&)> apply;
  };
  const std::vector<Damage> damages = {
      // A file cut inside its header is no such file: it holds no page and
      // is made anew, and the recovery names the dirty pages it lacks.
      {"magic overwritten", [](const boost::filesystem::path& path) { Overwrite(path, 0, "XX"); }},
  };
  MakeAdapter();
  StartWithFileStore();
  CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, kFile);
  EnsureFile(kFile);
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    BlockStore::PutRequest put = MakePut(kFile, {"dirty"}, 0, kBlockSize);
    PutThrough(adapter_, &put);
    CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::NoFlush);
    damage.apply(DataFile());

    LogCapture log("DataCache");
    const int cleared = fileStoreCalls_->Count("ClearLocalMetadata");
    CallExternal(0, adapter_, &CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
    EXPECT_EQ(log.Count("Cache could not be recovered! Trying to recycle..."), 1) << log.Joined();
    const std::vector<std::string> lost = log.Matching("Dirty pages not yet uploaded, lost with it: ");
    ASSERT_EQ(lost.size(), 1u) << log.Joined();
    EXPECT_NE(lost[0].find("lost with it: page 0 (object " + kFile.ToString() + ", block 0)."), std::string::npos)
        << lost[0];
    EXPECT_EQ(log.Count("nor recycled"), 0) << log.Joined();
    // What the file nodes took from the lost page is dropped with it.
    EXPECT_EQ(fileStoreCalls_->Count("ClearLocalMetadata"), cleared + 1);

    // The recycled cache serves: a new write reads back from it.
    EXPECT_TRUE(CallExternal(0, adapter_, &CacheControl::GetCacheInfo).enabled);
    BlockStore::PutRequest again = MakePut(kFile, {"again"}, 0, kBlockSize);
    PutThrough(adapter_, &again);
    const std::vector<BlockStore::Block> blocks = GetThrough(adapter_, kFile, 1);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(TextOf(blocks[0]), "again");
  }
}

}  // namespace
}  // namespace adapter_test
