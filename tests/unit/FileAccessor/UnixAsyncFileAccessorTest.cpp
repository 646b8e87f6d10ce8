#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "ThrownBy.h"
#include "FileAccessor/AsyncFileAccessor.h"
#include "FileAccessor/Linux/UnixAio.h"
#include "FileAccessor/Linux/UnixAsyncFileAccessor.h"
#include "FileTestSupport.h"
#include "OwnerLoopHost.h"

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

class UnixAsyncFileAccessorTest : public ::testing::Test {
 protected:
  ~UnixAsyncFileAccessorTest() override {
    host_.Call([this] { accessor_.reset(); });
  }

  // Makes the accessor on the owner and opens `path` as the data cache does.
  void OpenOn(const std::string& path) {
    host_.Call([&] {
      accessor_ = MakeAsyncFileAccessor(host_);
      accessor_->Open(path, FileAccessMode::ReadWrite, true, true);
    });
  }

  // The future's byte count, waiting for it on this thread.
  uint64_t Await(const IoFuturePtr& future) {
    host_.WaitReady(future);
    return future->Get();
  }

  template <typename E>
  std::string AwaitFailure(const IoFuturePtr& future) {
    host_.WaitReady(future);
    return CapturedMessageOf<E>(future->GetException());
  }

  TempDir dir_;
  OwnerLoopHost host_;
  std::unique_ptr<AsyncFileAccessor> accessor_;
};

TEST_F(UnixAsyncFileAccessorTest, ReadsAndWritesAtOffsets) {
  const std::string path = dir_.WriteFile("data", "0123456789");
  OpenOn(path);
  MutableBuffer buffer(4);
  const std::string data = "ab";
  EXPECT_EQ(Await(host_.Call([&] { return accessor_->ReadAsync(3, buffer); })), 4u);
  EXPECT_EQ(std::string(buffer.Data(), 4), "3456");
  EXPECT_EQ(Await(host_.Call([&] { return accessor_->WriteAsync(8, MemRange(data.data(), 2)); })),
            2u);
  EXPECT_EQ(Await(host_.Call([&] { return accessor_->WriteAsync(12, MemRange(data.data(), 2)); })),
            2u);
  host_.Call([&] { accessor_->Close(); });
  EXPECT_EQ(ReadWholeFile(path), std::string("01234567ab\0\0ab", 14));
}

TEST_F(UnixAsyncFileAccessorTest, ReadAtTheEndGivesZeroAndAPartialReadFails) {
  OpenOn(dir_.WriteFile("data", "0123456789"));
  MutableBuffer at_end(4);
  MutableBuffer past_end(4);
  MutableBuffer partial(8);
  IoFuturePtr end_read = host_.Call([&] { return accessor_->ReadAsync(10, at_end); });
  IoFuturePtr past_read = host_.Call([&] { return accessor_->ReadAsync(1000, past_end); });
  IoFuturePtr partial_read = host_.Call([&] { return accessor_->ReadAsync(6, partial); });
  EXPECT_EQ(Await(end_read), 0u);
  EXPECT_EQ(Await(past_read), 0u);
  EXPECT_EQ(AwaitFailure<IoException>(partial_read), "Short read");
}

TEST_F(UnixAsyncFileAccessorTest, RequestsFailUnlessTheAccessorIsOpen) {
  MutableBuffer buffer(4);
  IoFuturePtr never_opened = host_.Call([&] {
    accessor_ = MakeAsyncFileAccessor(host_);
    accessor_->Close();  // closed already: nothing to do
    return accessor_->ReadAsync(0, buffer);
  });
  ASSERT_TRUE(never_opened->IsReady());
  EXPECT_EQ(CapturedMessageOf<IoException>(never_opened->GetException()), "Cannot accept more IOs");

  const std::string path = dir_.WriteFile("data", "0123");
  IoFuturePtr after_close = host_.Call([&] {
    accessor_->Open(path, FileAccessMode::ReadOnly, true, true);
    accessor_->Close();
    return accessor_->ReadAsync(0, buffer);
  });
  EXPECT_EQ(CapturedMessageOf<IoException>(after_close->GetException()), "Cannot accept more IOs");

  // Opened again, it accepts again.
  IoFuturePtr reopened = host_.Call([&] {
    accessor_->Open(path, FileAccessMode::ReadOnly, true, true);
    return accessor_->ReadAsync(0, buffer);
  });
  EXPECT_EQ(Await(reopened), 4u);
}

TEST_F(UnixAsyncFileAccessorTest, HundredsInFlightAllCompleteWithTheirOwnData) {
  constexpr int kRequests = 600;
  constexpr std::size_t kBlock = 4096;
  const std::string path = dir_.File("data");
  host_.Call([&] {
    accessor_ = MakeAsyncFileAccessor(host_);
    accessor_->Create(path);
    accessor_->Open(path, FileAccessMode::ReadWrite, true, true);
    accessor_->Truncate(kRequests * kBlock);
  });

  std::vector<std::string> blocks;
  for (int i = 0; i < kRequests; ++i) {
    blocks.push_back(BlockContent(i, kBlock));
  }
  std::vector<IoFuturePtr> writes = host_.Call([&] {
    std::vector<IoFuturePtr> futures;
    // Submitted in reverse so offsets and submission order differ.
    for (int i = kRequests - 1; i >= 0; --i) {
      futures.push_back(
          accessor_->WriteAsync(i * kBlock, MemRange(blocks[i].data(), blocks[i].size())));
    }
    return futures;
  });
  for (const IoFuturePtr& future : writes) {
    EXPECT_EQ(Await(future), kBlock);
  }

  std::vector<MutableBuffer> buffers;
  for (int i = 0; i < kRequests; ++i) {
    buffers.emplace_back(kBlock);
  }
  std::vector<IoFuturePtr> reads = host_.Call([&] {
    std::vector<IoFuturePtr> futures;
    for (int i = 0; i < kRequests; ++i) {
      futures.push_back(accessor_->ReadAsync(i * kBlock, buffers[i]));
    }
    return futures;
  });
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(Await(reads[i]), kBlock) << "request " << i;
    ASSERT_EQ(std::string(buffers[i].Data(), kBlock), blocks[i]) << "request " << i;
  }
}

TEST_F(UnixAsyncFileAccessorTest, CloseWaitsForEveryRequestAndRefusesNewOnes) {
  constexpr int kRequests = 300;
  const std::string path = dir_.File("data");
  const std::string block(512, 'z');
  IoFuturePtr late;
  MutableBuffer late_buffer(16);
  const std::vector<IoFuturePtr> futures = host_.Call([&] {
    accessor_ = MakeAsyncFileAccessor(host_);
    accessor_->Create(path);
    accessor_->Open(path, FileAccessMode::ReadWrite, true, true);
    std::vector<IoFuturePtr> submitted;
    for (int i = 0; i < kRequests; ++i) {
      submitted.push_back(accessor_->WriteAsync(i * block.size(), MemRange(block.data(), 512)));
    }
    // A request made from a completion while Close drains.
    submitted.front()->OnReady(
        [&](const IoFuture&) { late = accessor_->ReadAsync(0, late_buffer); });
    accessor_->Close();
    for (const IoFuturePtr& future : submitted) {
      EXPECT_TRUE(future->IsReady());
    }
    return submitted;
  });
  for (const IoFuturePtr& future : futures) {
    EXPECT_EQ(future->Get(), 512u);
  }
  ASSERT_TRUE(late != nullptr);
  EXPECT_EQ(CapturedMessageOf<IoException>(late->GetException()), "Cannot accept more IOs");
  EXPECT_EQ(boost::filesystem::file_size(path), kRequests * 512u);
}

TEST_F(UnixAsyncFileAccessorTest, CreateFailuresGoThroughTheIoErrorConversion) {
  const std::string path = dir_.File("missing/data");
  host_.Call([&] { accessor_ = MakeAsyncFileAccessor(host_); });
  EXPECT_EQ(MessageOf<IoException>([&] { host_.Call([&] { accessor_->Create(path); }); }),
            "Could not create file: " + path + ": No such file or directory.");
}

TEST_F(UnixAsyncFileAccessorTest, WriteToAFullDeviceFailsWithNotEnoughDiskSpace) {
  OpenOn("/dev/full");
  const std::string data(100, 'x');
  IoFuturePtr write = host_.Call([&] { return accessor_->WriteAsync(0, MemRange(data.data(), 100)); });
  EXPECT_EQ(AwaitFailure<NotEnoughDiskSpaceException>(write),
            "IO returned error.: No space left on device.");
}

TEST_F(UnixAsyncFileAccessorTest, FullFileSystem) {
  SmallTmpfs fs("size=64k,nr_inodes=2");
  if (!fs.Mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const std::string path = fs.File("data");
  host_.Call([&] {
    accessor_ = MakeAsyncFileAccessor(host_);
    accessor_->Create(path);
    accessor_->Open(path, FileAccessMode::ReadWrite, true, true);
  });
  const std::string big(96 * 1024, 'x');
  IoFuturePtr partial =
      host_.Call([&] { return accessor_->WriteAsync(0, MemRange(big.data(), big.size())); });
  EXPECT_EQ(AwaitFailure<IoException>(partial), "Short write");
  IoFuturePtr none =
      host_.Call([&] { return accessor_->WriteAsync(big.size(), MemRange(big.data(), 4096)); });
  EXPECT_EQ(AwaitFailure<NotEnoughDiskSpaceException>(none),
            "IO returned error.: No space left on device.");
  // Unlike the synchronous accessor, Create reports a full disk as such.
  EXPECT_EQ(MessageOf<NotEnoughDiskSpaceException>(
                [&] { host_.Call([&] { accessor_->Create(fs.File("more")); }); }),
            "Could not create file: " + fs.File("more") + ": No space left on device.");
}

// -- The processor, with requests on pipes whose progress the test controls ----------

class AsyncIoProcessorTest : public ::testing::Test {
 protected:
  AsyncIoProcessorTest() {
    const std::string fifo = dir_.File("fifo");
    ::mkfifo(fifo.c_str(), 0600);
    // Read-write keeps the pipe open without a writer; requests read from it.
    fifo_ = ::open(fifo.c_str(), O_RDWR);
    feeder_ = ::open(fifo.c_str(), O_WRONLY);
    file_ = ::open(dir_.WriteFile("data", "0123456789").c_str(), O_RDONLY);
    processor_ = host_.Call([this] {
      auto processor = std::make_shared<AsyncIoProcessor>(host_);
      processor->Start();
      return processor;
    });
  }
  ~AsyncIoProcessorTest() override {
    host_.Call([this] { processor_.reset(); });
    ::close(fifo_);
    ::close(feeder_);
    ::close(file_);
  }

  void Feed(const std::string& bytes) {
    ASSERT_EQ(::write(feeder_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  TempDir dir_;
  OwnerLoopHost host_;
  int fifo_ = -1;
  int feeder_ = -1;
  int file_ = -1;
  std::shared_ptr<AsyncIoProcessor> processor_;
};

TEST_F(AsyncIoProcessorTest, IssuesAtMost129AndTheRestInSubmissionOrder) {
  constexpr int kRequests = 200;
  std::vector<char> bytes(kRequests);
  std::vector<IoFuturePtr> futures;
  host_.Call([&] {
    for (int i = 0; i < kRequests; ++i) {
      auto io = std::make_shared<AsyncIo>(fifo_, AsyncIo::kRead, &bytes[i], 1, 0);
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
  Feed(feed);
  for (int i = 0; i < kRequests; ++i) {
    host_.WaitReady(futures[i]);
    ASSERT_EQ(futures[i]->Get(), 1u) << "request " << i;
    ASSERT_EQ(bytes[i], static_cast<char>(i)) << "request " << i;
  }
  host_.Call([&] {
    EXPECT_EQ(processor_->InFlightCount(), 0u);
    EXPECT_EQ(processor_->QueuedCount(), 0u);
  });
}

TEST_F(AsyncIoProcessorTest, RequestsIssuedDuringAWaitCompleteWhenThatWaitEnds) {
  char slow_byte = 0;
  char fast_bytes[4] = {};
  auto slow = std::make_shared<AsyncIo>(fifo_, AsyncIo::kRead, &slow_byte, 1, 0);
  auto fast = std::make_shared<AsyncIo>(file_, AsyncIo::kRead, fast_bytes, 4, 2);
  host_.Call([&] { processor_->Submit(slow); });
  host_.Call([&] { processor_->Submit(fast); });
  // The file read finishes at once, but the running wait watches only the
  // pipe read, so its future stays pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fast->GetFuture()->IsReady());
  EXPECT_FALSE(slow->GetFuture()->IsReady());
  Feed("!");
  host_.WaitReady(slow->GetFuture());
  // Completed in the same pass as the watched one.
  EXPECT_TRUE(host_.Call([&] { return fast->GetFuture()->IsReady(); }));
  EXPECT_EQ(fast->GetFuture()->Get(), 4u);
  EXPECT_EQ(std::string(fast_bytes, 4), "2345");
  EXPECT_EQ(slow_byte, '!');
}

TEST_F(AsyncIoProcessorTest, IssueAndCompletionFailuresReachOnlyTheirFuture) {
  char buffer[4];
  auto bad_fd = std::make_shared<AsyncIo>(-1, AsyncIo::kRead, buffer, 4, 0);
  auto bad_op = std::make_shared<AsyncIo>(file_, 7, buffer, 4, 0);
  auto write_to_read_only = std::make_shared<AsyncIo>(file_, AsyncIo::kWrite, buffer, 4, 0);
  auto good = std::make_shared<AsyncIo>(file_, AsyncIo::kRead, buffer, 4, 0);
  host_.Call([&] {
    processor_->Submit(bad_fd);
    processor_->Submit(bad_op);
    processor_->Submit(write_to_read_only);
    processor_->Submit(good);
  });
  host_.WaitReady(bad_fd->GetFuture());
  host_.WaitReady(write_to_read_only->GetFuture());
  host_.WaitReady(good->GetFuture());
  // The system library takes any descriptor and reports it at completion.
  EXPECT_EQ(CapturedMessageOf<IoException>(bad_fd->GetFuture()->GetException()),
            "IO returned error.: Bad file descriptor.");
  EXPECT_EQ(CapturedMessageOf<NotImplementedException>(bad_op->GetFuture()->GetException()),
            "Unknown Async IO Op: 7");
  EXPECT_EQ(CapturedMessageOf<IoException>(write_to_read_only->GetFuture()->GetException()),
            "IO returned error.: Bad file descriptor.");
  EXPECT_EQ(good->GetFuture()->Get(), 4u);
}

TEST_F(AsyncIoProcessorTest, StopReturnsOnlyAfterTheLastRequestCompleted) {
  char byte = 0;
  auto io = std::make_shared<AsyncIo>(fifo_, AsyncIo::kRead, &byte, 1, 0);
  std::atomic<bool> stopped{false};
  host_.Call([&] { processor_->Submit(io); });
  std::thread stopper([&] {
    host_.Call([&] {
      processor_->Stop();
      stopped = true;
      EXPECT_TRUE(io->GetFuture()->IsReady());
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped.load());
  Feed("x");
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(byte, 'x');
}

}  // namespace
