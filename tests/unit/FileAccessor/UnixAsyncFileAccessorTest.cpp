#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActor.h"
#include "Actors/PromiseMessage.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "ThrownBy.h"
#include "FileAccessor/AsyncFileAccessor.h"
#include "FileAccessor/Linux/UnixAio.h"
#include "FileAccessor/Linux/LinuxFileDescriptor.h"
#include "FileAccessor/Linux/UnixAsyncFileAccessor.h"
#include "FileAccessor/Linux/UringIo.h"
#include "FileTestSupport.h"
#include "CallableTestSupport.h"
#include "LogCapture.h"
#include "TestDeadline.h"
#include "MissingPrerequisite.h"

namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Distinct content for block `index` of `size` bytes.
std::string BlockContent(int index, std::size_t size) {
  std::string block(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    block[i] = static_cast<char>('a' + (index * 7 + i) % 26);
  }
  return block;
}

// The future's byte count; parks the running call of the current actor
// until it is delivered.
uint64_t Await(const IoFuturePtr& future) { return future->Get(*CurrentActor()); }

template <typename E>
std::string AwaitFailure(const IoFuturePtr& future) {
  return MessageOf<E>([&] { future->Get(*CurrentActor()); });
}

// A pipe in the file system whose reads finish only when the test feeds it.
class Fifo {
 public:
  explicit Fifo(const std::string& path) : path_(path) {
    ::mkfifo(path.c_str(), 0600);
    // Read-write keeps the pipe open without a writer; requests read from it.
    reader_ = ::open(path.c_str(), O_RDWR);
    feeder_ = ::open(path.c_str(), O_WRONLY);
  }
  ~Fifo() {
    ::close(reader_);
    ::close(feeder_);
  }
  const std::string& Path() const { return path_; }
  int Reader() const { return reader_; }
  void Feed(const std::string& bytes) const {
    ASSERT_EQ(::write(feeder_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  std::string path_;
  int reader_ = -1;
  int feeder_ = -1;
};

// An accessor on the engine the test runs with.
std::unique_ptr<AsyncFileAccessor> MakeAccessor(AsyncIoEngine engine) {
  return std::make_unique<UnixAsyncFileAccessor>(std::make_unique<LinuxFileDescriptor>(), engine);
}

std::string EngineName(const testing::TestParamInfo<AsyncIoEngine>& info) {
  return info.param == AsyncIoEngine::IoUring ? "IoUring" : "PosixAio";
}

// Every test code block runs inside a call of the runner actor, which owns
// the accessor; the accessor is destroyed there too. No SCOPED_TRACE in
// there: a parked call may resume on another thread. Each test runs on both
// engines.
class UnixAsyncFileAccessorTest : public callable_test::SystemFixture,
                                  public testing::WithParamInterface<AsyncIoEngine> {
 protected:
  std::unique_ptr<AsyncFileAccessor> NewAccessor() { return MakeAccessor(GetParam()); }

  void TearDown() override {
    RunInActor([this] { accessor_.reset(); });
  }

  // Makes the accessor on the actor and opens `path` as the data cache does.
  void OpenOn(const std::string& path) {
    RunInActor([&] {
      accessor_ = NewAccessor();
      accessor_->Open(path, FileAccessMode::ReadWrite, true, true);
    });
  }

  TempDir dir_;
  std::unique_ptr<AsyncFileAccessor> accessor_;
};

TEST_P(UnixAsyncFileAccessorTest, ReadsAndWritesAtOffsets) {
  const std::string path = dir_.WriteFile("data", "0123456789");
  OpenOn(path);
  RunInActor([&] {
    MutableBuffer buffer(4);
    const std::string data = "ab";
    EXPECT_EQ(Await(accessor_->ReadAsync(3, buffer)), 4u);
    EXPECT_EQ(std::string(buffer.Data(), 4), "3456");
    EXPECT_EQ(Await(accessor_->WriteAsync(8, MemRange(data.data(), 2))), 2u);
    EXPECT_EQ(Await(accessor_->WriteAsync(12, MemRange(data.data(), 2))), 2u);
    accessor_->Close();
  });
  EXPECT_EQ(ReadWholeFile(path), std::string("01234567ab\0\0ab", 14));
}

TEST_P(UnixAsyncFileAccessorTest, ReadAtTheEndGivesZeroAndAPartialReadFails) {
  OpenOn(dir_.WriteFile("data", "0123456789"));
  RunInActor([&] {
    MutableBuffer atEnd(4);
    MutableBuffer pastEnd(4);
    MutableBuffer partial(8);
    IoFuturePtr endRead = accessor_->ReadAsync(10, atEnd);
    IoFuturePtr pastRead = accessor_->ReadAsync(1000, pastEnd);
    IoFuturePtr partialRead = accessor_->ReadAsync(6, partial);
    EXPECT_EQ(Await(endRead), 0u);
    EXPECT_EQ(Await(pastRead), 0u);
    EXPECT_EQ(AwaitFailure<IoException>(partialRead), "Short read");
  });
}

TEST_P(UnixAsyncFileAccessorTest, RequestsFailUnlessTheAccessorIsOpen) {
  const std::string path = dir_.WriteFile("data", "0123");
  RunInActor([&] {
    MutableBuffer buffer(4);
    accessor_ = NewAccessor();
    accessor_->Close();  // closed already: nothing to do
    IoFuturePtr neverOpened = accessor_->ReadAsync(0, buffer);
    EXPECT_TRUE(neverOpened->IsReady());
    EXPECT_EQ(AwaitFailure<IoException>(neverOpened), "Cannot accept more IOs");

    accessor_->Open(path, FileAccessMode::ReadOnly, true, true);
    accessor_->Close();
    EXPECT_EQ(AwaitFailure<IoException>(accessor_->ReadAsync(0, buffer)), "Cannot accept more IOs");

    // Opened again, it accepts again.
    accessor_->Open(path, FileAccessMode::ReadOnly, true, true);
    EXPECT_EQ(Await(accessor_->ReadAsync(0, buffer)), 4u);
  });
}

TEST_P(UnixAsyncFileAccessorTest, MadeOutsideAnActorIsRefused) {
  EXPECT_THROW(NewAccessor(), ExceptionWrapper<InternalErrorException>);
  EXPECT_THROW(MakeAsyncFileAccessor(), ExceptionWrapper<InternalErrorException>);
}

TEST_P(UnixAsyncFileAccessorTest, RunsOnTheEngineAskedFor) {
  RunInActor([&] {
    auto accessor = MakeAccessor(GetParam());
    // io_uring is granted on the machines these tests run on; the default
    // accessor uses it.
    EXPECT_EQ(static_cast<UnixAsyncFileAccessor&>(*accessor).Engine(), GetParam());
    EXPECT_EQ(static_cast<UnixAsyncFileAccessor&>(*MakeAsyncFileAccessor()).Engine(), AsyncIoEngine::IoUring);
  });
}

TEST_P(UnixAsyncFileAccessorTest, HundredsInFlightAllCompleteWithTheirOwnData) {
  constexpr int kRequests = 600;
  constexpr std::size_t kBlock = 4096;
  const std::string path = dir_.File("data");
  std::vector<std::string> blocks;
  for (int i = 0; i < kRequests; ++i) {
    blocks.push_back(BlockContent(i, kBlock));
  }
  std::vector<MutableBuffer> buffers;
  for (int i = 0; i < kRequests; ++i) {
    buffers.emplace_back(kBlock);
  }
  RunInActor([&] {
    accessor_ = NewAccessor();
    accessor_->Create(path);
    accessor_->Open(path, FileAccessMode::ReadWrite, true, true);
    accessor_->Truncate(kRequests * kBlock);
    std::vector<IoFuturePtr> writes;
    // Submitted in reverse so offsets and submission order differ.
    for (int i = kRequests - 1; i >= 0; --i) {
      writes.push_back(accessor_->WriteAsync(i * kBlock, MemRange(blocks[i].data(), blocks[i].size())));
    }
    for (const IoFuturePtr& future : writes) {
      EXPECT_EQ(Await(future), kBlock);
    }
    std::vector<IoFuturePtr> reads;
    for (int i = 0; i < kRequests; ++i) {
      reads.push_back(accessor_->ReadAsync(i * kBlock, buffers[i]));
    }
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_EQ(Await(reads[i]), kBlock) << "request " << i;
      ASSERT_EQ(std::string(buffers[i].Data(), kBlock), blocks[i]) << "request " << i;
    }
  });
}

TEST_P(UnixAsyncFileAccessorTest, CloseWaitsForEveryRequestAndRefusesNewOnes) {
  constexpr int kRequests = 300;
  const std::string path = dir_.File("data");
  const std::string block(512, 'z');
  RunInActor([&] {
    accessor_ = NewAccessor();
    accessor_->Create(path);
    // Twice: a reopened accessor drains again before it closes.
    for (int round = 0; round < 2; ++round) {
      IoFuturePtr late;
      MutableBuffer lateBuffer(16);
      accessor_->Open(path, FileAccessMode::ReadWrite, true, true);
      std::vector<IoFuturePtr> submitted;
      for (int i = 0; i < kRequests; ++i) {
        submitted.push_back(
            accessor_->WriteAsync((round * kRequests + i) * block.size(), MemRange(block.data(), 512)));
      }
      // A request made on the actor while Close drains.
      submitted.front()->Then([&](FutureMessage*) { late = accessor_->ReadAsync(0, lateBuffer); });
      accessor_->Close();
      for (const IoFuturePtr& future : submitted) {
        EXPECT_TRUE(future->IsReady()) << "round " << round;
        EXPECT_EQ(Await(future), 512u) << "round " << round;
      }
      ASSERT_TRUE(late != nullptr) << "round " << round;
      EXPECT_EQ(AwaitFailure<IoException>(late), "Cannot accept more IOs") << "round " << round;
    }
  });
  EXPECT_EQ(boost::filesystem::file_size(path), 2 * kRequests * 512u);
}

TEST_P(UnixAsyncFileAccessorTest, CreateFailuresGoThroughTheIoErrorConversion) {
  const std::string path = dir_.File("missing/data");
  RunInActor([&] {
    accessor_ = NewAccessor();
    EXPECT_EQ(MessageOf<IoException>([&] { accessor_->Create(path); }),
              "Could not create file: " + path + ": No such file or directory.");
  });
}

TEST_P(UnixAsyncFileAccessorTest, WriteToAFullDeviceFailsWithNotEnoughDiskSpace) {
  OpenOn("/dev/full");
  RunInActor([&] {
    const std::string data(100, 'x');
    EXPECT_EQ(AwaitFailure<NotEnoughDiskSpaceException>(accessor_->WriteAsync(0, MemRange(data.data(), 100))),
              "IO returned error.: No space left on device.");
  });
}

TEST_P(UnixAsyncFileAccessorTest, FullFileSystem) {
  SmallTmpfs fs("size=64k,nr_inodes=2");
  if (!fs.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "cannot mount a tmpfs here";
  }
  const std::string path = fs.File("data");
  RunInActor([&] {
    accessor_ = NewAccessor();
    accessor_->Create(path);
    accessor_->Open(path, FileAccessMode::ReadWrite, true, true);
    const std::string big(96 * 1024, 'x');
    EXPECT_EQ(AwaitFailure<IoException>(accessor_->WriteAsync(0, MemRange(big.data(), big.size()))), "Short write");
    EXPECT_EQ(
        AwaitFailure<NotEnoughDiskSpaceException>(accessor_->WriteAsync(big.size(), MemRange(big.data(), 4096))),
        "IO returned error.: No space left on device.");
    // Unlike the synchronous accessor, Create reports a full disk as such.
    EXPECT_EQ(MessageOf<NotEnoughDiskSpaceException>([&] { accessor_->Create(fs.File("more")); }),
              "Could not create file: " + fs.File("more") + ": No space left on device.");
  });
}

// Vectored requests: the pieces follow each other in the file from the
// offset, each read or written whole; what a single-buffer request of the
// pieces' total does at the end of the file and on a full disk, they do too.
TEST_P(UnixAsyncFileAccessorTest, VectoredRequestsTakeThePiecesInFileOrder) {
  const std::string path = dir_.WriteFile("data", std::string(32, '.'));
  OpenOn(path);
  RunInActor([&] {
    std::string first = "abc";
    std::string second = "defgh";
    std::string third = "ij";
    IoPieces writes = {iovec{first.data(), first.size()}, iovec{second.data(), second.size()},
                       iovec{third.data(), third.size()}};
    EXPECT_EQ(Await(accessor_->WriteVectorAsync(4, writes)), 10u);
    std::string head(2, '\0');
    std::string middle(6, '\0');
    std::string tail(5, '\0');
    IoPieces reads = {iovec{head.data(), head.size()}, iovec{middle.data(), middle.size()},
                      iovec{tail.data(), tail.size()}};
    EXPECT_EQ(Await(accessor_->ReadVectorAsync(3, reads)), 13u);
    EXPECT_EQ(head, ".a");
    EXPECT_EQ(middle, "bcdefg");
    EXPECT_EQ(tail, "hij..");
    // At the end of the file nothing is there; across it, a piece is short.
    std::string past(4, '\0');
    EXPECT_EQ(Await(accessor_->ReadVectorAsync(40, IoPieces{iovec{past.data(), past.size()}})), 0u);
    std::string across(6, '\0');
    EXPECT_EQ(AwaitFailure<IoException>(accessor_->ReadVectorAsync(
                  28, IoPieces{iovec{past.data(), past.size()}, iovec{across.data(), across.size()}})),
              "Short read");
    accessor_->Close();
  });
  EXPECT_EQ(ReadWholeFile(path), "....abcdefghij" + std::string(18, '.'));
}

TEST_P(UnixAsyncFileAccessorTest, AVectoredWriteThatFillsTheDiskFails) {
  SmallTmpfs fs("size=64k,nr_inodes=2");
  if (!fs.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "cannot mount a tmpfs here";
  }
  const std::string path = fs.File("data");
  RunInActor([&] {
    accessor_ = NewAccessor();
    accessor_->Create(path);
    accessor_->Open(path, FileAccessMode::ReadWrite, true, true);
    std::string piece(48 * 1024, 'x');
    const IoPieces pieces = {iovec{piece.data(), piece.size()}, iovec{piece.data(), piece.size()}};
    EXPECT_EQ(AwaitFailure<IoException>(accessor_->WriteVectorAsync(0, pieces)), "Short write");
    EXPECT_EQ(AwaitFailure<NotEnoughDiskSpaceException>(accessor_->WriteVectorAsync(2 * piece.size(), pieces)),
              "IO returned error.: No space left on device.");
  });
}

TEST_P(UnixAsyncFileAccessorTest, AVectoredWriteToAReadOnlyFileFails) {
  const std::string path = dir_.WriteFile("data", "0123456789");
  RunInActor([&] {
    accessor_ = NewAccessor();
    accessor_->Open(path, FileAccessMode::ReadOnly, true, true);
    std::string piece = "ab";
    EXPECT_THROW(Await(accessor_->WriteVectorAsync(0, IoPieces{iovec{piece.data(), piece.size()}})), IoException);
  });
  EXPECT_EQ(ReadWholeFile(path), "0123456789");
}

// Writes of a regular file go to the page-cache writer; they fail as the
// engine's own requests do, with the same texts.
TEST_P(UnixAsyncFileAccessorTest, WritesIntoThePageCacheFailAsTheEnginesRequestsDo) {
  const std::string readOnly = dir_.WriteFile("read-only", "0123456789");
  const std::string writable = dir_.WriteFile("writable", "");
  const bool ring = GetParam() == AsyncIoEngine::IoUring;
  std::string piece = "ab";
  // One piece more than one system call takes.
  const IoPieces tooMany(IOV_MAX + 1, iovec{piece.data(), piece.size()});
  struct Case {
    const char* name;
    const std::string& path;
    std::function<IoFuturePtr(AsyncFileAccessor&)> write;
    // Empty: the write succeeds with `count`.
    std::string failure;
    uint64_t count;
  };
  const Case cases[] = {
      {"a write to a read-only file", readOnly,
       [&](AsyncFileAccessor& file) { return file.WriteAsync(0, MemRange(piece.data(), piece.size())); },
       "IO returned error.: Bad file descriptor.", 0},
      {"a vectored write to a read-only file", readOnly,
       [&](AsyncFileAccessor& file) {
         return file.WriteVectorAsync(0, IoPieces{iovec{piece.data(), piece.size()}});
       },
       "IO returned error.: Bad file descriptor.", 0},
      {"more pieces than a system call takes", writable,
       [&](AsyncFileAccessor& file) { return file.WriteVectorAsync(0, tooMany); },
       ring ? "IO returned error.: Invalid argument." : "", 2 * tooMany.size()},
  };
  for (const Case& c : cases) {
    RunInActor([&] {
      accessor_ = NewAccessor();
      accessor_->Open(c.path, &c.path == &readOnly ? FileAccessMode::ReadOnly : FileAccessMode::ReadWrite, true,
                      true);
      const IoFuturePtr written = c.write(*accessor_);
      if (c.failure.empty()) {
        EXPECT_EQ(Await(written), c.count) << c.name;
      } else {
        EXPECT_EQ(AwaitFailure<IoException>(written), c.failure) << c.name;
      }
      accessor_.reset();
    });
  }
  EXPECT_EQ(ReadWholeFile(readOnly), "0123456789");
}

// -- An actor that owns accessors and serves calls while its requests run ------------

class FileOwner {
 public:
  virtual ~FileOwner() = default;
  virtual void Open(std::string pipe, std::string file) = 0;
  // Reads `size` bytes from the pipe; parks until they arrived.
  virtual std::string ReadPipe(uint64_t size) = 0;
  // Writes `data` at the offset of the file and returns the count.
  virtual uint64_t WriteFile(uint64_t offset, std::string data) = 0;
  virtual int Ping() = 0;
  virtual void Close() = 0;
};

class FileOwnerActor : public CallableActor<FileOwner> {
 public:
  static inline AsyncIoEngine engine = AsyncIoEngine::IoUring;

  void Open(std::string pipe, std::string file) override {
    pipe_ = MakeAccessor(engine);
    pipe_->Open(pipe, FileAccessMode::ReadWrite, true, true);
    file_ = MakeAccessor(engine);
    file_->Open(file, FileAccessMode::ReadWrite, true, true);
  }
  std::string ReadPipe(uint64_t size) override {
    MutableBuffer buffer(size);
    const uint64_t read = Await(pipe_->ReadAsync(0, buffer));
    return std::string(buffer.Data(), read);
  }
  uint64_t WriteFile(uint64_t offset, std::string data) override {
    return Await(file_->WriteAsync(offset, MemRange(data.data(), data.size())));
  }
  int Ping() override { return ++pings_; }
  void Close() override {
    pipe_.reset();
    file_.reset();
  }

 private:
  std::unique_ptr<AsyncFileAccessor> pipe_;
  std::unique_ptr<AsyncFileAccessor> file_;
  int pings_ = 0;
};

TEST_P(UnixAsyncFileAccessorTest, TheOwningActorServesOtherCallsWhileItsRequestsRun) {
  Fifo fifo(dir_.File("fifo"));
  const std::string path = dir_.WriteFile("data", "..........");
  FileOwnerActor::engine = GetParam();
  ActorRef owner = Make<FileOwnerActor>("FileOwner");
  CallExternal(0, owner, &FileOwner::Open, fifo.Path(), path);
  std::future<std::string> read = MakeExternalCall(0, owner, &FileOwner::ReadPipe, uint64_t{4});
  std::future<std::string> second = MakeExternalCall(0, owner, &FileOwner::ReadPipe, uint64_t{2});
  // Both reads are parked on the pipe: the actor answers other calls and
  // completes writes of another file meanwhile.
  EXPECT_EQ(CallExternal(0, owner, &FileOwner::Ping), 1);
  EXPECT_EQ(CallExternal(0, owner, &FileOwner::WriteFile, uint64_t{2}, std::string("abc")), 3u);
  EXPECT_EQ(CallExternal(0, owner, &FileOwner::WriteFile, uint64_t{8}, std::string("xyz")), 3u);
  EXPECT_EQ(CallExternal(0, owner, &FileOwner::Ping), 2);
  fifo.Feed("pipe");
  EXPECT_EQ(read.get(), "pipe");
  fifo.Feed("ok");
  EXPECT_EQ(second.get(), "ok");
  CallExternal(0, owner, &FileOwner::Close);
  EXPECT_EQ(ReadWholeFile(path), "..abc...xyz");
}

// -- Large reads, which a file in the page cache serves at once -------------------------

constexpr uint64_t kLargeFileSize = 3 * 1024 * 1024 + 123;

// A file of bytes that differ at every offset within any piece of a read.
std::string LargeFileContent() {
  std::string bytes(kLargeFileSize, '\0');
  for (uint64_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 4093) % 251);
  }
  return bytes;
}

struct LargeRead {
  const char* name;
  uint64_t offset;
  uint64_t length;
  // The count the future completes with; "Short read" when it fails.
  uint64_t count;
};

const LargeRead kLargeReads[] = {
    {"one MiB at the start", 0, 1 << 20, 1 << 20},
    {"one MiB at an odd offset", 1, 1 << 20, 1 << 20},
    {"one MiB past a page", 4097, 1 << 20, 1 << 20},
    {"an odd length", 12345, 777777, 777777},
    {"up to the last byte", kLargeFileSize - 600000, 600000, 600000},
    {"across the end", kLargeFileSize - 300000, 600000, 1},
    {"at the end", kLargeFileSize, 600000, 0},
    {"far past the end", 10 * kLargeFileSize, 600000, 0},
};

void ExpectLargeRead(const LargeRead& read, const IoFuturePtr& future, const MutableBuffer& buffer,
                     const std::string& content) {
  if (read.count == 1) {
    EXPECT_EQ(AwaitFailure<IoException>(future), "Short read") << read.name;
    return;
  }
  ASSERT_EQ(Await(future), read.count) << read.name;
  if (read.count > 0) {
    EXPECT_TRUE(std::string(buffer.Data(), read.length) == content.substr(read.offset, read.length)) << read.name;
  }
}

TEST_P(UnixAsyncFileAccessorTest, LargeReadsGetTheirBytesAloneAndAllAtOnce) {
  const std::string content = LargeFileContent();
  const std::string path = dir_.WriteFile("large", content);
  ReadWholeFile(path);  // into the page cache
  OpenOn(path);
  RunInActor([&] {
    for (const LargeRead& read : kLargeReads) {
      MutableBuffer buffer(read.length);
      ExpectLargeRead(read, accessor_->ReadAsync(read.offset, buffer), buffer, content);
    }
    // Every one outstanding at once, twice over.
    std::vector<MutableBuffer> buffers;
    std::vector<IoFuturePtr> futures;
    for (int round = 0; round < 2; ++round) {
      for (const LargeRead& read : kLargeReads) {
        buffers.emplace_back(read.length);
      }
    }
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      const LargeRead& read = kLargeReads[i % std::size(kLargeReads)];
      futures.push_back(accessor_->ReadAsync(read.offset, buffers[i]));
    }
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      ExpectLargeRead(kLargeReads[i % std::size(kLargeReads)], futures[i], buffers[i], content);
    }
  });
}

TEST_P(UnixAsyncFileAccessorTest, LargeReadsFollowTheFileAndTheAccessorsState) {
  const std::string content = LargeFileContent();
  const std::string path = dir_.WriteFile("large", content);
  ReadWholeFile(path);
  RunInActor([&] {
    MutableBuffer buffer(1 << 20);
    accessor_ = NewAccessor();
    EXPECT_EQ(AwaitFailure<IoException>(accessor_->ReadAsync(0, buffer)), "Cannot accept more IOs");
    accessor_->Open(path, FileAccessMode::ReadWrite, true, true);

    // Removed, the open file keeps its bytes; cut short by another handle,
    // it has no bytes beyond its new end.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(Await(accessor_->ReadAsync(1 << 20, buffer)), uint64_t{1} << 20);
    EXPECT_TRUE(std::string(buffer.Data(), 1 << 20) == content.substr(1 << 20, 1 << 20));
    accessor_->Truncate(3 << 19);
    EXPECT_EQ(AwaitFailure<IoException>(accessor_->ReadAsync(1 << 20, buffer)), "Short read");
    EXPECT_EQ(Await(accessor_->ReadAsync(2 << 20, buffer)), 0u);

    // Closed, the accessor refuses a large read like any other, although
    // the page cache still holds the bytes.
    accessor_->Close();
    EXPECT_EQ(AwaitFailure<IoException>(accessor_->ReadAsync(0, buffer)), "Cannot accept more IOs");
  });
}

TEST_P(UnixAsyncFileAccessorTest, CloseRightAfterManyLargeReadsCompletesEachOfThem) {
  const std::string content = LargeFileContent();
  const std::string path = dir_.WriteFile("large", content);
  ReadWholeFile(path);
  OpenOn(path);
  RunInActor([&] {
    constexpr int kReads = 16;
    constexpr uint64_t kLength = 1 << 20;
    std::vector<MutableBuffer> buffers;
    std::vector<IoFuturePtr> futures;
    for (int i = 0; i < kReads; ++i) {
      buffers.emplace_back(kLength);
      futures.push_back(accessor_->ReadAsync(i * 131071, buffers.back()));
    }
    accessor_->Close();
    for (int i = 0; i < kReads; ++i) {
      ASSERT_TRUE(futures[i]->IsReady()) << "read " << i;
      ASSERT_EQ(Await(futures[i]), kLength) << "read " << i;
      EXPECT_TRUE(std::string(buffers[i].Data(), kLength) == content.substr(i * 131071, kLength)) << "read " << i;
    }
  });
}

TEST_P(UnixAsyncFileAccessorTest, AReadNowTakesOnlyAWholeCachedReadThatOvertakesNoRequest) {
  const std::string path = dir_.WriteFile("data", "0123456789");
  ReadWholeFile(path);
  OpenOn(path);
  RunInActor([&] {
    char first[2];
    char second[3];
    const IoPieces pieces = {{first, sizeof first}, {second, sizeof second}};
    EXPECT_TRUE(accessor_->TryReadVectorNow(2, pieces));
    EXPECT_EQ(std::string(first, 2) + std::string(second, 3), "23456");
    // The file's end is the request's to report: past it, at it and across it.
    EXPECT_FALSE(accessor_->TryReadVectorNow(7, pieces)) << "crosses the end";
    EXPECT_FALSE(accessor_->TryReadVectorNow(10, pieces)) << "at the end";
    EXPECT_FALSE(accessor_->TryReadVectorNow(100, pieces)) << "past the end";
    EXPECT_FALSE(accessor_->TryReadVectorNow(0, {})) << "no bytes";
    if (GetParam() == AsyncIoEngine::PosixAio) {
      // A POSIX request stays in flight until this call lets the owner take
      // its completion: a read now would overtake it. (Writes of this file
      // go to the page-cache writer, whose test holds one in flight.)
      MutableBuffer buffer(2);
      IoFuturePtr read = accessor_->ReadAsync(3, buffer);
      EXPECT_FALSE(accessor_->TryReadVectorNow(2, pieces)) << "a read is in flight";
      EXPECT_EQ(Await(read), 2u);
      EXPECT_TRUE(accessor_->TryReadVectorNow(2, pieces));
    }
    accessor_->Close();
    EXPECT_FALSE(accessor_->TryReadVectorNow(2, pieces)) << "closed";
  });
}

INSTANTIATE_TEST_SUITE_P(Engines, UnixAsyncFileAccessorTest,
                         testing::Values(AsyncIoEngine::IoUring, AsyncIoEngine::PosixAio), EngineName);

// -- The processor, with requests on pipes whose progress the test controls ----------

// Waits, woken by the request's own completion, until the system has
// finished it, without the processor learning of it; false when nothing
// completes within a bound far beyond any real run.
bool SystemFinished(const AsyncIo& io) {
  const aiocb* const requests[] = {io.ControlBlock()};
  const timespec patience{30, 0};
  while (::aio_error(io.ControlBlock()) == EINPROGRESS) {
    if (::aio_suspend(requests, 1, &patience) != 0 && errno == EAGAIN) {
      return false;
    }
  }
  return true;
}

class AsyncIoProcessorTest : public callable_test::SystemFixture {
 protected:
  AsyncIoProcessorTest() : fifo_(dir_.File("fifo")) {
    file_ = ::open(dir_.WriteFile("data", "0123456789").c_str(), O_RDONLY);
  }
  ~AsyncIoProcessorTest() override { ::close(file_); }

  void SetUp() override {
    RunInActor([this] {
      processor_ = std::make_shared<AsyncIoProcessor>();
      processor_->Start();
    });
  }
  void TearDown() override {
    RunInActor([this] { processor_.reset(); });
  }

  TempDir dir_;
  Fifo fifo_;
  int file_ = -1;
  std::shared_ptr<AsyncIoProcessor> processor_;
};

TEST_F(AsyncIoProcessorTest, IssuesAtMost129AndTheRestInSubmissionOrder) {
  constexpr int kRequests = 200;
  std::vector<char> bytes(kRequests);
  std::vector<IoFuturePtr> futures;
  RunInActor([&] {
    for (int i = 0; i < kRequests; ++i) {
      auto io = std::make_shared<AsyncIo>(fifo_.Reader(), AsyncIo::kRead, &bytes[i], 1, 0);
      futures.push_back(io->GetFuture());
      processor_->Submit(io);
    }
    EXPECT_EQ(processor_->InFlightCount(), 129u);
    EXPECT_EQ(processor_->QueuedCount(), 71u);
  });
  // The pipe hands its bytes to the reads in the order they reached the
  // system, so each read receiving its own index proves the issue order.
  std::string feed;
  for (int i = 0; i < kRequests; ++i) {
    feed += static_cast<char>(i);
  }
  fifo_.Feed(feed);
  RunInActor([&] {
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_EQ(Await(futures[i]), 1u) << "request " << i;
      ASSERT_EQ(bytes[i], static_cast<char>(i)) << "request " << i;
    }
    EXPECT_EQ(processor_->InFlightCount(), 0u);
    EXPECT_EQ(processor_->QueuedCount(), 0u);
  });
}

TEST_F(AsyncIoProcessorTest, RequestsIssuedDuringAWaitCompleteWhenThatWaitEnds) {
  char slowByte = 0;
  char fastBytes[4] = {};
  std::shared_ptr<AsyncIo> slow;
  std::shared_ptr<AsyncIo> fast;
  RunInActor([&] {
    slow = std::make_shared<AsyncIo>(fifo_.Reader(), AsyncIo::kRead, &slowByte, 1, 0);
    fast = std::make_shared<AsyncIo>(file_, AsyncIo::kRead, fastBytes, 4, 2);
    processor_->Submit(slow);
    processor_->Submit(fast);
  });
  // The file read has finished, but the running wait watches only the pipe
  // read, so its future stays pending.
  ASSERT_TRUE(SystemFinished(*fast));
  RunInActor([&] {
    EXPECT_TRUE(processor_->IsWaitPending());
    EXPECT_FALSE(fast->GetFuture()->IsReady());
    EXPECT_FALSE(slow->GetFuture()->IsReady());
  });
  fifo_.Feed("!");
  RunInActor([&] {
    EXPECT_EQ(Await(slow->GetFuture()), 1u);
    // Completed in the same pass as the watched one.
    EXPECT_TRUE(fast->GetFuture()->IsReady());
    EXPECT_EQ(Await(fast->GetFuture()), 4u);
  });
  EXPECT_EQ(std::string(fastBytes, 4), "2345");
  EXPECT_EQ(slowByte, '!');
}

TEST_F(AsyncIoProcessorTest, IssueAndCompletionFailuresReachOnlyTheirFuture) {
  RunInActor([&] {
    char buffer[4];
    auto badFd = std::make_shared<AsyncIo>(-1, AsyncIo::kRead, buffer, 4, 0);
    auto badOp = std::make_shared<AsyncIo>(file_, 7, buffer, 4, 0);
    auto writeToReadOnly = std::make_shared<AsyncIo>(file_, AsyncIo::kWrite, buffer, 4, 0);
    auto good = std::make_shared<AsyncIo>(file_, AsyncIo::kRead, buffer, 4, 0);
    for (const auto& io : {badFd, badOp, writeToReadOnly, good}) {
      processor_->Submit(io);
    }
    // The system library takes any descriptor and reports it at completion.
    EXPECT_EQ(AwaitFailure<IoException>(badFd->GetFuture()), "IO returned error.: Bad file descriptor.");
    EXPECT_EQ(AwaitFailure<NotImplementedException>(badOp->GetFuture()), "Unknown Async IO Op: 7");
    EXPECT_EQ(AwaitFailure<IoException>(writeToReadOnly->GetFuture()), "IO returned error.: Bad file descriptor.");
    EXPECT_EQ(Await(good->GetFuture()), 4u);
  });
}

TEST_F(AsyncIoProcessorTest, StopReturnsOnlyAfterTheLastRequestCompleted) {
  char byte = 0;
  std::shared_ptr<AsyncIo> io;
  RunInActor([&] {
    io = std::make_shared<AsyncIo>(fifo_.Reader(), AsyncIo::kRead, &byte, 1, 0);
    processor_->Submit(io);
  });
  std::atomic<bool> stopped{false};
  // The stop parks the call that made it; the runner keeps serving calls.
  std::future<void> stopping = MakeExternalCall(0, runner_, &callable_test::Runner::Run, std::function<void()>([&] {
                                                  processor_->Stop();
                                                  stopped = true;
                                                  EXPECT_TRUE(io->GetFuture()->IsReady());
                                                }));
  RunInActor([&] {
    EXPECT_FALSE(stopped.load());
    EXPECT_FALSE(processor_->IsAccepting());
  });
  fifo_.Feed("x");
  stopping.get();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(byte, 'x');
}

TEST_F(AsyncIoProcessorTest, TheRingHoldsAtMostItsSizeAndQueuesTheRestInOrder) {
  constexpr int kRequests = 200;
  std::vector<char> bytes(kRequests, 0);
  std::vector<IoFuturePtr> futures;
  std::shared_ptr<UringIoProcessor> ring;
  RunInActor([&] {
    ring = UringIoProcessor::TryMake();
    ASSERT_NE(ring, nullptr);
    ring->SetInOrder(true);
    ring->Start();
    for (int i = 0; i < kRequests; ++i) {
      auto io = std::make_shared<AsyncIo>(fifo_.Reader(), AsyncIo::kRead, &bytes[i], 1, 0);
      futures.push_back(io->GetFuture());
      ring->Submit(io);
    }
    EXPECT_EQ(ring->InFlightCount(), UringIoProcessor::kEntries);
    EXPECT_EQ(ring->QueuedCount(), kRequests - UringIoProcessor::kEntries);
    EXPECT_TRUE(ring->IsWaitPending());
  });
  ASSERT_NE(ring, nullptr);
  std::string feed;
  for (int i = 0; i < kRequests; ++i) {
    feed += static_cast<char>(i + 1);
  }
  fifo_.Feed(feed);
  RunInActor([&] {
    // In order: each read received the byte of its own index.
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_EQ(Await(futures[i]), 1u) << "request " << i;
      ASSERT_EQ(bytes[i], static_cast<char>(i + 1)) << "request " << i;
    }
    EXPECT_EQ(ring->InFlightCount(), 0u);
    EXPECT_EQ(ring->QueuedCount(), 0u);
    ring->Stop();
    ring.reset();
  });
}

TEST_F(AsyncIoProcessorTest, CompletionsTakenWhileIssuingMakeRoomForTheQueuedRequests) {
  // Pipe reads fill the ring until fed; the file reads queued behind them
  // finish while the kernel takes them (page cache), so no wait is ever
  // started for them: whoever takes their completions must fill the ring
  // again, or the rest of the queue is stranded.
  constexpr int kPipeReads = UringIoProcessor::kEntries;
  constexpr int kFileReads = 2 * UringIoProcessor::kEntries;
  std::vector<char> piped(kPipeReads, 0);
  std::vector<char> read(kFileReads, 0);
  std::vector<IoFuturePtr> pipeReads;
  std::vector<IoFuturePtr> fileReads;
  std::shared_ptr<UringIoProcessor> ring;
  RunInActor([&] {
    ring = UringIoProcessor::TryMake();
    ASSERT_NE(ring, nullptr);
    ring->Start();
    for (int i = 0; i < kPipeReads; ++i) {
      auto io = std::make_shared<AsyncIo>(fifo_.Reader(), AsyncIo::kRead, &piped[i], 1, 0);
      pipeReads.push_back(io->GetFuture());
      ring->Submit(io);
    }
    for (int i = 0; i < kFileReads; ++i) {
      auto io = std::make_shared<AsyncIo>(file_, AsyncIo::kRead, &read[i], 1, i % 10);
      fileReads.push_back(io->GetFuture());
      ring->Submit(io);
    }
    EXPECT_EQ(ring->QueuedCount(), static_cast<std::size_t>(kFileReads));
  });
  ASSERT_NE(ring, nullptr);
  fifo_.Feed(std::string(kPipeReads, 'p'));
  RunInActor([&] {
    for (const IoFuturePtr& future : pipeReads) {
      ASSERT_EQ(Await(future), 1u);
    }
    // Every pipe read has been handled: the queued file reads are either
    // done or still driven by a request in flight and its wait.
    ASSERT_FALSE(ring->QueuedCount() > 0 && ring->InFlightCount() == 0 && !ring->IsWaitPending())
        << ring->QueuedCount() << " requests queued with nothing in flight to wait for";
    for (int i = 0; i < kFileReads; ++i) {
      ASSERT_EQ(Await(fileReads[i]), 1u) << "request " << i;
      ASSERT_EQ(read[i], static_cast<char>('0' + i % 10)) << "request " << i;
    }
    ring->Stop();
    ring.reset();
  });
}

TEST_F(AsyncIoProcessorTest, TheRingReportsFailuresPerRequestAndStopWaitsForThePipe) {
  char byte = 0;
  char buffer[4] = {};
  std::shared_ptr<UringIoProcessor> ring;
  std::shared_ptr<AsyncIo> slow;
  RunInActor([&] {
    ring = UringIoProcessor::TryMake();
    ASSERT_NE(ring, nullptr);
    auto refused = std::make_shared<AsyncIo>(file_, AsyncIo::kRead, buffer, 4, 0);
    ring->Submit(refused);
    EXPECT_EQ(AwaitFailure<IoException>(refused->GetFuture()), "Cannot accept more IOs");
    ring->Start();
    auto badFd = std::make_shared<AsyncIo>(-1, AsyncIo::kRead, buffer, 4, 0);
    auto badOp = std::make_shared<AsyncIo>(file_, 7, buffer, 4, 0);
    auto writeToReadOnly = std::make_shared<AsyncIo>(file_, AsyncIo::kWrite, buffer, 4, 0);
    slow = std::make_shared<AsyncIo>(fifo_.Reader(), AsyncIo::kRead, &byte, 1, 0);
    auto good = std::make_shared<AsyncIo>(file_, AsyncIo::kRead, buffer, 4, 2);
    for (const auto& io : {badFd, badOp, writeToReadOnly, slow, good}) {
      ring->Submit(io);
    }
    EXPECT_EQ(AwaitFailure<IoException>(badFd->GetFuture()), "IO returned error.: Bad file descriptor.");
    EXPECT_EQ(AwaitFailure<NotImplementedException>(badOp->GetFuture()), "Unknown Async IO Op: 7");
    EXPECT_EQ(AwaitFailure<IoException>(writeToReadOnly->GetFuture()), "IO returned error.: Bad file descriptor.");
    // Completes while the pipe read still waits.
    EXPECT_EQ(Await(good->GetFuture()), 4u);
    EXPECT_FALSE(slow->GetFuture()->IsReady());
  });
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(std::string(buffer, 4), "2345");
  std::atomic<bool> stopped{false};
  std::future<void> stopping = MakeExternalCall(0, runner_, &callable_test::Runner::Run, std::function<void()>([&] {
                                                  ring->Stop();
                                                  stopped = true;
                                                  EXPECT_TRUE(slow->GetFuture()->IsReady());
                                                }));
  RunInActor([&] { EXPECT_FALSE(stopped.load()); });
  fifo_.Feed("s");
  stopping.get();
  EXPECT_EQ(byte, 's');
  RunInActor([&] { ring.reset(); });
}

// Stands in for aio_suspend: its first call fails with an error that trying
// again cannot mend, later ones wait as usual.
std::atomic<int> suspendFailures{0};
int FailingOnceSuspend(const aiocb* const list[], int count, const timespec* timeout) {
  if (suspendFailures.fetch_add(1) == 0) {
    errno = EINVAL;
    return -1;
  }
  return ::aio_suspend(list, count, timeout);
}

TEST_F(AsyncIoProcessorTest, AFailedWaitFailsItsRequestsInsteadOfWaitingAgain) {
  ScopedRootLevel level(Poco::Message::PRIO_INFORMATION);
  CapturedLog::Instance().Clear();
  suspendFailures = 0;
  char byte = 0;
  std::shared_ptr<AsyncIoProcessor> processor;
  std::shared_ptr<AsyncIo> io;
  RunInActor([&] {
    processor = std::make_shared<AsyncIoProcessor>(&FailingOnceSuspend);
    processor->Start();
    // Nothing is fed yet: the read stays in progress in the system.
    io = std::make_shared<AsyncIo>(fifo_.Reader(), AsyncIo::kRead, &byte, 1, 0);
    processor->Submit(io);
  });
  std::string failure;
  std::future<void> failed =
      MakeExternalCall(0, runner_, &callable_test::Runner::Run,
                       std::function<void()>([&] { failure = AwaitFailure<IoException>(io->GetFuture()); }));
  // A wait that tried again would leave the read pending until the pipe is
  // fed: bounded here far beyond a sound run, then fed so that nothing hangs.
  const bool failedAtOnce = failed.wait_for(test_support::kDeadline) == std::future_status::ready;
  EXPECT_TRUE(failedAtOnce) << "the request was still waited for";
  fifo_.Feed("y");
  failed.get();
  EXPECT_EQ(failure, "AsyncAwaitOne failed: Invalid argument.");
  RunInActor([&] {
    EXPECT_EQ(processor->InFlightCount(), 0u);
    // Later requests are served as usual.
    char bytes[4] = {};
    auto good = std::make_shared<AsyncIo>(file_, AsyncIo::kRead, bytes, 4, 0);
    processor->Submit(good);
    EXPECT_EQ(Await(good->GetFuture()), 4u);
    // Stop returns once the system is done with the failed read's buffer.
    processor->Stop();
    processor.reset();
  });
  const auto lines = CapturedLog::Instance().FlushMatching("AsyncAwaitOne failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
}

}  // namespace
