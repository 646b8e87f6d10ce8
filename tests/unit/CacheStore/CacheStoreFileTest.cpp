#include "BlockStore/CacheStore/CacheStore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "BlockStore/CacheStore/PageDescriptor.h"
#include "CallableTestSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPointControl.h"
#include "DevSupport/DebugPointManager.h"
#include "FileTestSupport.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "MissingPrerequisite.h"

namespace {

using BlockStore::CacheStore;
using BlockStore::CacheStoreParams;
using BlockStore::PageDescriptor;

constexpr uint64_t kPageSize = 4096;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

template <typename T>
T Field(const std::string& file, size_t at) {
  T value{};
  std::memcpy(&value, file.data() + at, sizeof(T));
  return value;
}

template <typename T>
void SetField(std::string* file, size_t at, T value) {
  std::memcpy(file->data() + at, &value, sizeof(T));
}

std::string Content(char tag, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(tag + i % 13);
  }
  return bytes;
}

// Every store call runs inside a call of the runner actor, which owns the
// store's file accessor; the store is made and destroyed there too. No
// SCOPED_TRACE inside: a parked call may resume on another thread.
class CacheStoreFileTest : public callable_test::SystemFixture {
 protected:
  void TearDown() override {
    RunInActor([this] { store_.reset(); });
  }

  std::string Path() const { return (dir_.Path() / "cache" / "store").string(); }

  void Make(uint64_t pageSize = kPageSize, const std::string& path = "") {
    RunInActor([&] {
      store_.reset();
      store_ = std::make_unique<CacheStore>(CacheStoreParams{4, path.empty() ? Path() : path, pageSize});
    });
  }

  uint32_t Open(bool reset = false) {
    uint32_t version = 0;
    RunInActor([&] { version = store_->Open(reset); });
    return version;
  }

  void Save(uint64_t page, uint64_t offset, const std::string& bytes) {
    RunInActor([&] {
      EXPECT_EQ(store_->Save(page, offset, MemRange(bytes.data(), bytes.size()))->Get(*CurrentActor()),
                bytes.size());
    });
  }

  std::string Load(uint64_t page, uint64_t offset, size_t size) {
    MutableBuffer buffer(size);
    RunInActor([&] { store_->Load(page, offset, &buffer); });
    return std::string(buffer.Data(), buffer.Size());
  }

  void Close() {
    RunInActor([&] { store_->Close(); });
  }

  // The message of the IoException that Open threw, "" when none.
  std::string OpenFailure(bool reset = false) {
    std::string message;
    RunInActor([&] { message = MessageOf<IoException>([&] { store_->Open(reset); }); });
    return message;
  }

  TempDir dir_;
  std::unique_ptr<CacheStore> store_;
};

TEST_F(CacheStoreFileTest, ANewStoreCreatesItsFileWithFourPages) {
  Make();
  EXPECT_EQ(Open(), 4u);
  const std::string created = ReadFile(Path());
  ASSERT_EQ(created.size(), kPageSize + 4 * kPageSize);
  EXPECT_EQ(created.substr(0, 4), std::string("\x44\x56\x52\x4F", 4));
  EXPECT_EQ(Field<uint32_t>(created, 4), 4u);
  EXPECT_EQ(Field<uint64_t>(created, 8), kPageSize);
  EXPECT_EQ(Field<uint64_t>(created, 16), 0u);  // until the next header write
  EXPECT_EQ(created[24], 0);
  EXPECT_EQ(created.substr(25, 7), std::string(7, '\0'));
  EXPECT_EQ(store_->GetPageCount(), 4u);
  EXPECT_EQ(store_->GetCapacity(), 4 * kPageSize);
  EXPECT_TRUE(store_->WasClosedGracefully());
  RunInActor([&] {
    ExpectWrapped<InvalidStateException>([&] { store_->Open(false); }, "The cache store is already opened.");
  });
  Close();
  EXPECT_EQ(store_->GetPageCount(), 0u);
  const std::string closed = ReadFile(Path());
  EXPECT_EQ(Field<uint64_t>(closed, 16), 4u);
  EXPECT_EQ(closed[24], 1);
  Close();  // closed: only the page count
  EXPECT_EQ(store_->GetPageCount(), 0u);
}

TEST_F(CacheStoreFileTest, PagesSurviveACleanCloseAndAResetDiscardsThem) {
  Make();
  Open();
  RunInActor([&] { store_->Resize(8); });
  Save(7, 100, Content('a', 3000));
  Save(0, 0, Content('k', kPageSize));
  RunInActor([&] { store_->Flush(); });
  Close();
  Make();
  EXPECT_EQ(Open(), 4u);
  EXPECT_TRUE(store_->WasClosedGracefully());
  EXPECT_EQ(store_->GetPageCount(), 8u);
  EXPECT_EQ(Load(7, 100, 3000), Content('a', 3000));
  EXPECT_EQ(Load(0, 0, kPageSize), Content('k', kPageSize));
  // The page lies at data offset + page × page size + offset in the file.
  EXPECT_EQ(ReadFile(Path()).substr(kPageSize + 7 * kPageSize + 100, 3000), Content('a', 3000));
  Close();
  Make();
  Open(true);
  EXPECT_EQ(store_->GetPageCount(), 4u);
  EXPECT_EQ(Load(0, 0, 16), std::string(16, '\0'));
}

TEST_F(CacheStoreFileTest, AnArmedSaveDebugPointFailsTheWriteBeforeTheFile) {
  Make();
  Open();
  Save(1, 0, Content('o', 32));
  DebugPointManager::Enable();
  auto control = DebugPointManager::Instance().GetControl();
  control->Arm("Cache.CacheStore.Save", "RaiseIoException", 0, 1);
  const std::string bytes = Content('n', 32);
  RunInActor([&] { EXPECT_THROW(store_->Save(1, 0, MemRange(bytes.data(), bytes.size())), IoException); });
  control->Disarm("Cache.CacheStore.Save");
  EXPECT_EQ(Load(1, 0, 32), Content('o', 32));
  Save(1, 0, bytes);
  EXPECT_EQ(Load(1, 0, 32), bytes);
}

// Batches: pages that follow each other go in one request, a short piece
// is followed by zeros up to its page's end, and every piece lands at the
// start of its own page whatever its neighbours are.
TEST_F(CacheStoreFileTest, ABatchPutsEveryPieceAtTheStartOfItsPage) {
  Make();
  Open();
  RunInActor([&] { store_->Resize(12); });
  for (uint64_t page = 0; page < 12; ++page) {
    Save(page, 0, std::string(kPageSize, '#'));
  }
  struct Piece {
    uint64_t page;
    std::string bytes;
  };
  // Two runs of following pages (with short, full and empty pieces) and a
  // lone page between them.
  const std::vector<Piece> pieces = {{2, Content('a', 100)},       {3, Content('b', kPageSize)},
                                     {4, Content('c', 7)},         {6, Content('d', kPageSize - 1)},
                                     {8, Content('e', 300)},       {9, std::string()},
                                     {10, Content('f', kPageSize)}};
  std::vector<bool> saved;
  std::exception_ptr failure;
  RunInActor([&] {
    std::vector<BlockStore::PageSave> saves;
    for (const Piece& piece : pieces) {
      saves.push_back({piece.page, MemRange(piece.bytes.data(), piece.bytes.size())});
    }
    saved = store_->AwaitSavePages(saves, &failure);
  });
  EXPECT_EQ(saved, std::vector<bool>(pieces.size(), true));
  EXPECT_FALSE(failure);
  const std::string file = ReadFile(Path());
  const auto page = [&](uint64_t n) { return file.substr(kPageSize + n * kPageSize, kPageSize); };
  EXPECT_EQ(page(2), Content('a', 100) + std::string(kPageSize - 100, '\0')) << "filled up to page 3";
  EXPECT_EQ(page(3), Content('b', kPageSize));
  EXPECT_EQ(page(4), Content('c', 7) + std::string(kPageSize - 7, '#')) << "the last of its run";
  EXPECT_EQ(page(5), std::string(kPageSize, '#'));
  EXPECT_EQ(page(6), Content('d', kPageSize - 1) + "#");
  EXPECT_EQ(page(8), Content('e', 300) + std::string(kPageSize - 300, '#')) << "an empty piece follows";
  EXPECT_EQ(page(9), std::string(kPageSize, '#')) << "an empty piece writes nothing";
  EXPECT_EQ(page(10), Content('f', kPageSize));

  // The same pages read back in one batch, shorter buffers and all.
  std::vector<MutableBuffer> buffers;
  for (const Piece& piece : pieces) {
    buffers.emplace_back(piece.bytes.size());
  }
  RunInActor([&] {
    std::vector<BlockStore::PageLoad> loads;
    for (size_t i = 0; i < pieces.size(); ++i) {
      loads.push_back({pieces[i].page, &buffers[i]});
    }
    store_->AwaitLoadPages(loads);
  });
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(std::string(buffers[i].Data(), buffers[i].Size()), pieces[i].bytes) << "page " << pieces[i].page;
  }
}

TEST_F(CacheStoreFileTest, ABatchStopsAtThePageTheDebugPointRefuses) {
  Make();
  Open();
  for (uint64_t page = 0; page < 4; ++page) {
    Save(page, 0, Content('o', 64));
  }
  DebugPointManager::Enable();
  auto control = DebugPointManager::Instance().GetControl();
  // Passes 1 and 3 throw: the point passes once per page of a batch.
  control->Arm("Cache.CacheStore.Save", "RaiseIoException", 3, 2);
  const std::string bytes = Content('n', 64);
  const auto batch = [&](uint64_t first, uint64_t end, std::string* failure) {
    std::vector<bool> saved;
    RunInActor([&] {
      std::vector<BlockStore::PageSave> saves;
      for (uint64_t page = first; page < end; ++page) {
        saves.push_back({page, MemRange(bytes.data(), bytes.size())});
      }
      std::exception_ptr error;
      saved = store_->AwaitSavePages(saves, &error);
      *failure = error ? MessageOf<IoException>([&] { std::rethrow_exception(error); }) : "";
    });
    return saved;
  };
  std::string failure;
  EXPECT_EQ(batch(3, 4, &failure), std::vector<bool>{false});
  EXPECT_EQ(failure, "I/O error.");
  EXPECT_EQ(batch(0, 4, &failure), (std::vector<bool>{true, false, false, false}))
      << "the second page is refused and the pages after it are not written";
  EXPECT_EQ(failure, "I/O error.");
  control->Disarm("Cache.CacheStore.Save");
  EXPECT_EQ(Load(0, 0, 64), bytes);
  for (uint64_t page = 1; page < 4; ++page) {
    EXPECT_EQ(Load(page, 0, 64), Content('o', 64)) << page;
  }
}

TEST_F(CacheStoreFileTest, ABatchOnAFullDiskTellsWhichPagesWereWritten) {
  SmallTmpfs disk(dir_.Path() / "small", "size=64k");
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  }
  const std::string path = (dir_.Path() / "small" / "store").string();
  Make(kPageSize, path);
  Open();
  Save(1, 0, Content('s', kPageSize));
  RunInActor([&] { store_->Resize(100); });
  // Lone pages first, each a request of its own, then one long run that
  // cannot fit: the lone pages are written; the run fails part-way, and
  // each of its pages is written again on its own, so that a page reported
  // saved holds its bytes and one that does not fit is reported unsaved.
  const std::string page = Content('b', kPageSize);
  std::vector<BlockStore::PageSave> saves = {{10, MemRange(page.data(), page.size())},
                                             {12, MemRange(page.data(), page.size())}};
  for (uint64_t p = 20; p < 40; ++p) {
    saves.push_back({p, MemRange(page.data(), page.size())});
  }
  std::vector<bool> saved;
  std::exception_ptr failure;
  RunInActor([&] { saved = store_->AwaitSavePages(saves, &failure); });
  ASSERT_EQ(saved.size(), saves.size());
  EXPECT_TRUE(saved[0]);
  EXPECT_TRUE(saved[1]);
  const auto runSaved = std::count(saved.begin() + 2, saved.end(), true);
  EXPECT_GT(runSaved, 0) << "the pages that fit are written";
  EXPECT_LT(runSaved, 20) << "the run does not fit";
  EXPECT_TRUE(failure);
  for (size_t i = 2; i < saves.size(); ++i) {
    if (saved[i]) {
      EXPECT_EQ(Load(saves[i].page, 0, kPageSize), page) << saves[i].page;
    }
  }
  EXPECT_EQ(Load(10, 0, kPageSize), page);
  EXPECT_EQ(Load(1, 0, kPageSize), Content('s', kPageSize));
  Close();
}

TEST_F(CacheStoreFileTest, ABatchOnAClosedStoreThrowsBeforeWriting) {
  Make();
  const std::string bytes = "x";
  RunInActor([&] {
    std::exception_ptr failure;
    EXPECT_EQ(MessageOf<InitException>([&] {
                store_->AwaitSavePages({{1, MemRange(bytes.data(), 1)}}, &failure);
              }),
              "Cache store not opened.");
    MutableBuffer buffer(4);
    EXPECT_EQ(MessageOf<InitException>([&] { store_->AwaitLoadPages({{1, &buffer}}); }), "Cache store not opened.");
  });
}

TEST_F(CacheStoreFileTest, ABatchReadBeyondTheFileFailsOnceEveryReadIsDone) {
  Make();
  Open();
  Save(1, 0, Content('a', 64));
  MutableBuffer inside(64);
  MutableBuffer beyond(64);
  RunInActor([&] {
    ExpectWrapped<IoException>(
        [&] {
          store_->AwaitLoadPages({{1, &inside}, {9, &beyond}});
        },
        "Mismatch between expected and read bytes", {"64", "0", "9"});
  });
  EXPECT_EQ(std::string(inside.Data(), inside.Size()), Content('a', 64));
}

// Pages large enough that a short piece leaves more than the longest gap a
// batched read covers: such a piece ends its request, shorter gaps are read
// through, and every piece gets the bytes at the start of its own page.
TEST_F(CacheStoreFileTest, ABatchReadSkipsLongGapsAndGivesEveryPieceItsPage) {
  constexpr uint64_t kLarge = 64 * 1024;
  static_assert(kLarge - 100 > CacheStore::kMaxReadFiller && kLarge - 40000 <= CacheStore::kMaxReadFiller);
  Make(kLarge);
  Open();
  RunInActor([&] { store_->Resize(10); });
  for (uint64_t page = 0; page < 10; ++page) {
    Save(page, 0, Content(static_cast<char>('A' + page), kLarge));
  }
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, size_t>> pieces;  // page, bytes
  };
  const std::vector<Case> cases = {
      {"a long gap after each short piece", {{0, 100}, {1, 10}, {2, 1}}},
      {"short gaps read through, a long one skipped", {{0, 40000}, {1, kLarge}, {2, 100}, {3, 40000}, {4, 5}}},
      {"runs with pages missing between them", {{1, 40000}, {2, 40000}, {4, kLarge}, {5, 100}, {7, 40000}, {9, 1}}},
      {"out of order", {{6, 100}, {5, 40000}, {6, kLarge}, {0, 7}}},
  };
  for (const Case& test : cases) {
    std::vector<MutableBuffer> buffers;
    for (const auto& [page, bytes] : test.pieces) {
      buffers.emplace_back(bytes);
    }
    RunInActor([&] {
      std::vector<BlockStore::PageLoad> loads;
      for (size_t i = 0; i < test.pieces.size(); ++i) {
        loads.push_back({test.pieces[i].first, &buffers[i]});
      }
      store_->AwaitLoadPages(loads);
    });
    for (size_t i = 0; i < test.pieces.size(); ++i) {
      const auto& [page, bytes] = test.pieces[i];
      EXPECT_TRUE(std::string(buffers[i].Data(), buffers[i].Size()) ==
                  Content(static_cast<char>('A' + page), kLarge).substr(0, bytes))
          << test.name << ": piece " << i << " of page " << page;
    }
  }
}

// A file cut inside a page (a damaged or truncated cache file): a request
// that reaches past the cut fails, however the read is made, and the other
// requests of the batch still fill their pieces.
TEST_F(CacheStoreFileTest, ABatchReadReachingPastTheFileEndFails) {
  Make();
  Open();
  for (uint64_t page = 0; page < 4; ++page) {
    Save(page, 0, Content(static_cast<char>('a' + page), kPageSize));
  }
  RunInActor([&] { store_->Flush(); });
  // The file ends in the middle of page 2.
  ASSERT_EQ(::truncate(Path().c_str(), static_cast<off_t>(kPageSize + 2 * kPageSize + kPageSize / 2)), 0);
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, size_t>> pieces;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"the last piece ends before the cut", {{0, kPageSize}, {1, 10}, {2, kPageSize / 2}}, false},
      {"the last piece crosses the cut", {{1, kPageSize}, {2, kPageSize / 2 + 1}}, true},
      {"a gap read through crosses the cut", {{2, 10}, {3, 10}}, true},
      {"a page past the end, its run starting before the cut", {{0, 10}, {2, 10}, {3, 10}}, true},
  };
  for (const Case& test : cases) {
    std::vector<MutableBuffer> buffers;
    for (const auto& [page, bytes] : test.pieces) {
      buffers.emplace_back(bytes);
    }
    std::string failure;
    RunInActor([&] {
      std::vector<BlockStore::PageLoad> loads;
      for (size_t i = 0; i < test.pieces.size(); ++i) {
        loads.push_back({test.pieces[i].first, &buffers[i]});
      }
      if (test.fails) {
        failure = MessageOf<IoException>([&] { store_->AwaitLoadPages(loads); });
      } else {
        store_->AwaitLoadPages(loads);
      }
    });
    if (test.fails) {
      EXPECT_TRUE(failure == "Short read" || failure == "Mismatch between expected and read bytes")
          << test.name << ": " << failure;
    }
    // A piece that lies before the cut holds its page's bytes whether or
    // not its request failed; with nothing failing, every piece does.
    if (!test.fails) {
      for (size_t i = 0; i < test.pieces.size(); ++i) {
        const auto& [page, bytes] = test.pieces[i];
        EXPECT_EQ(std::string(buffers[i].Data(), buffers[i].Size()),
                  Content(static_cast<char>('a' + page), kPageSize).substr(0, bytes))
            << test.name << ": page " << page;
      }
    } else if (test.pieces.front().first == 0) {
      EXPECT_EQ(std::string(buffers[0].Data(), buffers[0].Size()), Content('a', kPageSize).substr(0, 10))
          << test.name << ": the request before the failing one";
    }
  }
}

TEST_F(CacheStoreFileTest, EmptyRangesAndReadsBeyondTheFile) {
  Make();
  Open();
  RunInActor([&] {
    const auto saved = store_->Save(1, 0, MemRange());
    EXPECT_TRUE(saved->IsReady());
    EXPECT_EQ(saved->Get(*CurrentActor()), 0u);
    MutableBuffer empty;
    store_->Load(1, 0, &empty);
  });
  // Page 9 is beyond the file of 4 pages.
  RunInActor([&] {
    MutableBuffer buffer(64);
    ExpectWrapped<IoException>([&] { store_->Load(9, 0, &buffer); }, "Mismatch between expected and read bytes",
                               {"64", "0", "9"});
  });
  Close();
  RunInActor([&] {
    MutableBuffer buffer(8);
    ExpectWrapped<InitException>([&] { store_->Load(0, 0, &buffer); }, "Cache store not opened.");
    ExpectWrapped<InitException>([&] { store_->Save(0, 0, MemRange("x", 1)); }, "Cache store not opened.");
    ExpectWrapped<InvalidStateException>([&] { store_->Resize(9); }, "Cache store not opened.");
  });
}

TEST_F(CacheStoreFileTest, DamagedFilesAreRefusedAndLeftAsTheyWere) {
  Make();
  Open();
  Close();
  const std::string good = ReadFile(Path());
  struct Damage {
    std::string name;
    std::string file;
    std::string warning;
    int warnings = 1;
  };
  std::string wrongMagic = good;
  wrongMagic[0] = 'X';
  std::string newer = good;
  SetField<uint32_t>(&newer, 4, 5);
  std::string otherPageSize = good;
  SetField<uint64_t>(&otherPageSize, 8, 512);
  const std::vector<Damage> damages = {
      {"wrong magic", wrongMagic, "Not a cache file."},
      {"newer version", newer, "Cache file version (5) is newer than the current (4)."},
      {"other page size", otherPageSize,
       "Cache file has a page sizes of 512, cache initialized with page size of 4096."},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    WriteFile(Path(), damage.file);
    Make();
    LogCapture log("DataCache.Store");
    EXPECT_EQ(OpenFailure(), "Invalid cache file format.");
    EXPECT_EQ(log.Count(damage.warning), damage.warnings) << log.Joined();
    EXPECT_EQ(ReadFile(Path()), damage.file);
    // The store is still closed: a reset opens it afresh.
    EXPECT_EQ(Open(true), 4u);
    EXPECT_EQ(store_->GetPageCount(), 4u);
    Close();
  }
}

// A file gone or too short for its header holds none of the pages an index
// may list: it is made anew, and taken as clean only when no page is listed
// (a first start), so that a recovery checks the listed ones against it.
TEST_F(CacheStoreFileTest, AFileGoneOrCutInsideItsHeaderIsMadeAnewAndUncleanWhilePagesAreListed) {
  struct Damage {
    const char* name;
    const char* bytes;  // nullptr: no file
  };
  const Damage damages[] = {{"gone", nullptr}, {"empty", ""}, {"cut inside its header", "0123456789"}};
  for (const Damage& damage : damages) {
    for (const bool listed : {false, true}) {
      SCOPED_TRACE(std::string(damage.name) + (listed ? ", pages listed" : ", no page listed"));
      Make();
      Open();
      Close();
      if (damage.bytes == nullptr) {
        boost::filesystem::remove(Path());
      } else {
        WriteFile(Path(), damage.bytes);
      }
      Make();
      RunInActor([&] { store_->SetPagesListed(listed); });
      Open();
      EXPECT_EQ(store_->WasClosedGracefully(), !listed);
      // Unclean, it keeps no page for the recovery to accept; clean, it
      // grows to the minimum.
      EXPECT_EQ(store_->GetPageCount(), listed ? 0u : 4u);
      Close();
      // Until a recovery opens it, the file stays unclean.
      Make();
      Open();
      EXPECT_EQ(store_->WasClosedGracefully(), !listed);
      Close();
    }
  }
}

TEST_F(CacheStoreFileTest, AnUncleanStopIsSeenAndThePageCountComesFromTheFile) {
  Make();
  Open();
  RunInActor([&] { store_->Resize(10); });
  Save(9, 0, Content('z', 64));
  // The file as a crash leaves it: open mark, header count of the last
  // header write (0), ten pages on disk.
  const std::string crashed = ReadFile(Path());
  ASSERT_EQ(crashed[24], 0);
  Close();
  WriteFile(Path(), crashed);
  Make();
  LogCapture log("DataCache.Store");
  Open();
  EXPECT_FALSE(store_->WasClosedGracefully());
  EXPECT_EQ(log.Count("Cache file dirty shutdown detected."), 1) << log.Joined();
  EXPECT_EQ(log.Count("Found 10 cache pages on disk, while 0 were expected."), 1) << log.Joined();
  EXPECT_EQ(store_->GetPageCount(), 10u);
  EXPECT_EQ(Load(9, 0, 64), Content('z', 64));
  Close();
  // A version 1 file keeps its header's count even when the file is longer.
  std::string old = crashed;
  SetField<uint32_t>(&old, 4, 1);
  SetField<uint64_t>(&old, 16, 6);
  WriteFile(Path(), old);
  Make();
  EXPECT_EQ(Open(), 1u);
  EXPECT_EQ(store_->GetPageCount(), 6u);
  RunInActor([&] { store_->UpdateVersion(); });
  EXPECT_EQ(Field<uint32_t>(ReadFile(Path()), 4), 4u);
  Close();
}

TEST_F(CacheStoreFileTest, TheRecoveryCheckRefusesPagesBeyondTheStore) {
  Make();
  LogCapture log("DataCache.Store");
  BlockStore::CacheStoreBase::PageVisitor check;
  RunInActor([&] { check = store_->OpenForRecovery(); });
  PageDescriptor page;
  page.pageId = 3;
  EXPECT_TRUE(check(page, true));
  page.pageId = 4;
  EXPECT_FALSE(check(page, false));
  EXPECT_EQ(log.Count("Cache store's maximum of 4 is less than page 4"), 1) << log.Joined();
}

// A file cut short, below the minimum of pages or not, inside a page or at
// its end: the recovery accepts only the whole pages the cut left, and no
// close marks the file clean before a recovery opened it, not even the
// close of the open that found the cut.
TEST_F(CacheStoreFileTest, AFileCutShortIsRecoveredAgainstTheWholePagesItStillHolds) {
  struct Cut {
    const char* name;
    uint64_t bytes;  // of pages, after the data offset
    uint64_t whole;
  };
  const std::vector<Cut> cuts = {
      {"to no page", 0, 0},
      {"inside the first page", kPageSize / 2, 0},
      {"to one page", kPageSize, 1},
      {"inside the third page", 2 * kPageSize + 100, 2},
      {"inside the eighth page", 7 * kPageSize + kPageSize / 2, 7},
      {"inside the last page", 10 * kPageSize - 1, 9},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    Make();
    Open(true);
    RunInActor([&] { store_->Resize(10); });
    for (uint64_t page = 0; page < 10; ++page) {
      Save(page, 0, Content(static_cast<char>('a' + page), 64));
    }
    const uint64_t offset = store_->GetDataOffset();
    Close();
    ASSERT_EQ(ReadFile(Path())[24], 1);
    ASSERT_EQ(::truncate(Path().c_str(), static_cast<off_t>(offset + cut.bytes)), 0);

    Make();
    Open();
    EXPECT_FALSE(store_->WasClosedGracefully());
    Close();
    EXPECT_EQ(ReadFile(Path())[24], 0) << "the open that found the cut marked the file clean";
    EXPECT_EQ(ReadFile(Path()).size(), offset + cut.whole * kPageSize);

    Make();
    BlockStore::CacheStoreBase::PageVisitor check;
    RunInActor([&] { check = store_->OpenForRecovery(); });
    PageDescriptor page;
    for (page.pageId = 0; page.pageId < 10; ++page.pageId) {
      EXPECT_EQ(check(page, false), page.pageId < cut.whole) << "page " << page.pageId;
    }
    for (page.pageId = 0; page.pageId < cut.whole; ++page.pageId) {
      EXPECT_EQ(Load(page.pageId, 0, 64), Content(static_cast<char>('a' + page.pageId), 64));
    }
    EXPECT_GE(store_->GetPageCount(), 4u);
    Close();
    EXPECT_EQ(ReadFile(Path())[24], 1) << "the recovery's close marks the file clean";
  }
}

TEST_F(CacheStoreFileTest, DataOffsetIsTheFirstPageMultipleAboveTheHeader) {
  for (const auto& [pageSize, offset] :
       std::vector<std::pair<uint64_t, uint64_t>>{{16, 48}, {32, 64}, {33, 33}, {512, 512}, {4096, 4096}}) {
    Make(pageSize);
    EXPECT_EQ(store_->GetDataOffset(), offset) << pageSize;
  }
  Make(16);
  Open();
  Save(2, 0, Content('q', 16));
  EXPECT_EQ(ReadFile(Path()).substr(48 + 32, 16), Content('q', 16));
  EXPECT_EQ(ReadFile(Path()).size(), 48u + 4 * 16);
  Close();
}

TEST_F(CacheStoreFileTest, AFullDiskKeepsTheStoredPagesAndFailsOnlyTheNewWrites) {
  SmallTmpfs disk(dir_.Path() / "small", "size=64k");
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  }
  const std::string path = (dir_.Path() / "small" / "store").string();
  Make(kPageSize, path);
  Open();
  Save(1, 0, Content('s', kPageSize));
  LogCapture log("DataCache.Store");
  RunInActor([&] { store_->Resize(100); });  // 400 KiB on a 64 KiB disk
  EXPECT_EQ(log.Count("without resizing the file on the disk due to error: "), 1) << log.Joined();
  EXPECT_EQ(store_->GetPageCount(), 100u);
  // Pages beyond the file take disk space as they are written, until the
  // disk is full: those writes fail through their futures.
  const std::string page = Content('b', kPageSize);
  int written = 0;
  std::string failure;
  RunInActor([&] {
    for (uint64_t p = 10; p < 40 && failure.empty(); ++p) {
      const auto future = store_->Save(p, 0, MemRange(page.data(), page.size()));
      try {
        future->Get(*CurrentActor());
        ++written;
      } catch (const NotEnoughDiskSpaceException& e) {
        failure = e.what();
      }
    }
  });
  EXPECT_GT(written, 0);
  EXPECT_NE(failure, "");
  EXPECT_EQ(Load(1, 0, kPageSize), Content('s', kPageSize));
  Close();
  Make(kPageSize, path);
  Open();
  EXPECT_EQ(Load(1, 0, kPageSize), Content('s', kPageSize));
  Close();
}

TEST_F(CacheStoreFileTest, AReadOnlyDirectoryGivesAClearErrorAndKeepsTheFile) {
  SmallTmpfs disk(dir_.Path() / "ro", "size=1m");
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  }
  const std::string path = (dir_.Path() / "ro" / "store").string();
  Make(kPageSize, path);
  Open();
  Save(0, 0, Content('r', 100));
  Close();
  const std::string before = ReadFile(path);
  ASSERT_TRUE(disk.MakeReadOnly());
  Make(kPageSize, path);
  Thrown thrown;
  RunInActor([&] { thrown = ThrownBy<IoException>([&] { store_->Open(false); }); });
  EXPECT_NE(thrown.what.find("Read-only file system"), std::string::npos) << thrown.what;
  // A reset cannot remove the old file: the error code names the cause (EROFS).
  RunInActor([&] { thrown = ThrownBy<IoException>([&] { store_->Open(true); }); });
  EXPECT_EQ(thrown.message, "I/O error.");
  EXPECT_EQ(thrown.extras, std::vector<std::string>{"system:30"});
  EXPECT_EQ(ReadFile(path), before);
  // A new file cannot be made there, and the store stays closed: a second
  // open gives the same error, not "already opened".
  Make(kPageSize, (dir_.Path() / "ro" / "other").string());
  for (int attempt = 0; attempt < 2; ++attempt) {
    RunInActor([&] { thrown = ThrownBy<IoException>([&] { store_->Open(false); }); });
    EXPECT_NE(thrown.what.find("Read-only file system"), std::string::npos) << attempt << thrown.what;
  }
  // A new store below the read-only directory cannot make its parent.
  Make(kPageSize, (dir_.Path() / "ro" / "sub" / "store").string());
  EXPECT_NE(OpenFailure(), "");
}

}  // namespace
