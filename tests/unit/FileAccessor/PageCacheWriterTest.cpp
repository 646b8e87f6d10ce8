#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "CallableTestSupport.h"
#include "FileAccessor/Linux/PageCacheWriter.h"
#include "FileAccessor/Linux/UnixAio.h"
#include "FileAccessor/Linux/UringIo.h"
#include "FileTestSupport.h"
#include "MissingPrerequisite.h"
#include "TestDeadline.h"

namespace {

// A page of memory whose bytes are not there until the test hands them over
// (userfaultfd): a write from it stops inside the kernel's copy, on
// whichever thread runs it, as a write waiting for memory would, until
// Release.
class HeldPage {
 public:
  HeldPage() : size_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
    faults_ = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (faults_ < 0) {
      return;
    }
    uffdio_api api{};
    api.api = UFFD_API;
    void* page = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (::ioctl(faults_, UFFDIO_API, &api) != 0 || page == MAP_FAILED) {
      return;
    }
    page_ = static_cast<char*>(page);
    uffdio_register region{};
    region.range.start = reinterpret_cast<uintptr_t>(page_);
    region.range.len = size_;
    region.mode = UFFDIO_REGISTER_MODE_MISSING;
    usable_ = ::ioctl(faults_, UFFDIO_REGISTER, &region) == 0;
  }
  ~HeldPage() {
    if (page_ != nullptr) {
      ::munmap(page_, size_);
    }
    if (faults_ >= 0) {
      ::close(faults_);
    }
  }
  HeldPage(const HeldPage&) = delete;
  HeldPage& operator=(const HeldPage&) = delete;

  bool Usable() const { return usable_; }
  char* Data() const { return page_; }
  size_t Size() const { return size_; }

  // Waits until a thread has stopped on the page; false when none has
  // within a bound far beyond any real run.
  bool AwaitTouched() const {
    pollfd watch{faults_, POLLIN, 0};
    const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(test_support::kDeadline);
    if (::poll(&watch, 1, static_cast<int>(patience.count())) != 1) {
      return false;
    }
    uffd_msg message{};
    return ::read(faults_, &message, sizeof message) == sizeof message && message.event == UFFD_EVENT_PAGEFAULT;
  }

  // Gives the page its bytes, every one `fill`: the stopped thread goes on.
  void Release(char fill) const {
    const std::string bytes(size_, fill);
    uffdio_copy copy{};
    copy.dst = reinterpret_cast<uintptr_t>(page_);
    copy.src = reinterpret_cast<uintptr_t>(bytes.data());
    copy.len = size_;
    ASSERT_EQ(::ioctl(faults_, UFFDIO_COPY, &copy), 0);
  }

 private:
  size_t size_;
  int faults_ = -1;
  char* page_ = nullptr;
  bool usable_ = false;
};

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Either processor, with what the test looks at on each.
struct Engine {
  const char* name;
  std::function<std::shared_ptr<IoProcessor>()> make;
  std::function<size_t(IoProcessor&)> inFlight;
  std::function<bool(IoProcessor&)> waitPending;
};

const Engine kEngines[] = {
    {"IoUring", [] { return std::shared_ptr<IoProcessor>(UringIoProcessor::TryMake()); },
     [](IoProcessor& p) { return dynamic_cast<UringIoProcessor&>(p).InFlightCount(); },
     [](IoProcessor& p) { return dynamic_cast<UringIoProcessor&>(p).IsWaitPending(); }},
    {"PosixAio", [] { return std::shared_ptr<IoProcessor>(std::make_shared<AsyncIoProcessor>()); },
     [](IoProcessor& p) { return dynamic_cast<AsyncIoProcessor&>(p).InFlightCount(); },
     [](IoProcessor& p) { return dynamic_cast<AsyncIoProcessor&>(p).IsWaitPending(); }},
};

class PageCacheWriterTest : public callable_test::SystemFixture, public testing::WithParamInterface<int> {
 protected:
  const Engine& engine() const { return kEngines[GetParam()]; }
  TempDir dir_;
};

// A write into the page cache runs on the writer's thread: held inside the
// kernel's copy, it is neither in the processor's hands nor awaited by a
// pool worker, the owner goes on serving calls, no read from the page cache
// overtakes it, and Stop returns only once it has completed.
TEST_P(PageCacheWriterTest, AWriteHeldInTheKernelIsTheWritersAloneAndStopWaitsForIt) {
  HeldPage held;
  if (!held.Usable()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "userfaultfd is not allowed here";
  }
  const std::string path = dir_.WriteFile("data", "0123456789");
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::shared_ptr<IoProcessor> processor;
  std::shared_ptr<AsyncIo> write;
  RunInActor([&] {
    processor = engine().make();
    ASSERT_NE(processor, nullptr);
    processor->SetPageCacheReads(true);
    processor->SetPageCacheWrites(true);
    processor->Start();
    EXPECT_TRUE(processor->MayReadNow());
  });
  ASSERT_NE(processor, nullptr);
  // Submitted in a call of its own: a write made on the owner's thread would
  // stop it, and the test would only learn of that at the deadline.
  std::future<void> submitted =
      MakeExternalCall(0, runner_, &callable_test::Runner::Run, std::function<void()>([&] {
                         write = std::make_shared<AsyncIo>(fd, AsyncIo::kWrite, held.Data(), held.Size(), 0);
                         processor->Submit(write);
                       }));
  const bool touched = held.AwaitTouched();
  EXPECT_TRUE(touched) << "the write never reached the kernel";
  const bool ownerFree = touched && submitted.wait_for(test_support::kDeadline) == std::future_status::ready;
  EXPECT_TRUE(!touched || ownerFree) << "the write stopped its owner";
  std::atomic<bool> stopped{false};
  std::future<void> stopping;
  if (ownerFree) {
    RunInActor([&] {
      EXPECT_EQ(engine().inFlight(*processor), 0u);
      EXPECT_FALSE(engine().waitPending(*processor));
      EXPECT_FALSE(write->GetFuture()->IsReady());
      EXPECT_FALSE(processor->MayReadNow()) << "a read now would overtake the write";
    });
    stopping = MakeExternalCall(0, runner_, &callable_test::Runner::Run, std::function<void()>([&] {
                                  processor->Stop();
                                  stopped = true;
                                  EXPECT_TRUE(write->GetFuture()->IsReady());
                                }));
    // The stop parks its call; the owner serves this one meanwhile.
    RunInActor([&] { EXPECT_FALSE(stopped.load()); });
  }
  held.Release('w');
  if (ownerFree) {
    stopping.get();
  }
  submitted.get();
  EXPECT_TRUE(stopped.load());
  RunInActor([&] {
    EXPECT_EQ(write->GetFuture()->Get(*CurrentActor()), held.Size());
    processor.reset();
  });
  ::close(fd);
  EXPECT_EQ(ReadWholeFile(path), std::string(held.Size(), 'w'));
}

// The kernel's flags of each page of the file's first `pages` pages as
// they sit in the page cache ('D' dirty, 'W' under writeback, '-' neither),
// read through a mapping of the file; empty when this process may not read
// them (/proc/kpageflags and the frame numbers need root).
std::string PageStates(int fd, size_t pages) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mapped = ::mmap(nullptr, pages * page, PROT_READ, MAP_SHARED, fd, 0);
  const int frames = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const int flags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  std::string states;
  if (mapped != MAP_FAILED && frames >= 0 && flags >= 0) {
    constexpr uint64_t kFrameMask = (uint64_t{1} << 55) - 1;
    constexpr int kDirty = 4;
    constexpr int kWriteback = 8;
    for (size_t i = 0; i < pages; ++i) {
      const volatile char* at = static_cast<const char*>(mapped) + i * page;
      (void)*at;
      uint64_t entry = 0;
      uint64_t bits = 0;
      const auto where = static_cast<off_t>((reinterpret_cast<uintptr_t>(at) / page) * sizeof entry);
      if (::pread(frames, &entry, sizeof entry, where) != sizeof entry || (entry & kFrameMask) == 0 ||
          ::pread(flags, &bits, sizeof bits, static_cast<off_t>((entry & kFrameMask) * sizeof bits)) !=
              sizeof bits) {
        states.clear();
        break;
      }
      states += (bits >> kDirty & 1) != 0 ? 'D' : (bits >> kWriteback & 1) != 0 ? 'W' : '-';
    }
  }
  if (mapped != MAP_FAILED) {
    ::munmap(mapped, pages * page);
  }
  if (frames >= 0) {
    ::close(frames);
  }
  if (flags >= 0) {
    ::close(flags);
  }
  return states;
}

// The writes the writer has answered, a megabyte of them, are also on their
// way to the disk by the time it is idle, so that the fsync of a sync finds
// them written: none of their pages is left dirty in the page cache, for a
// plain write, a vectored one, and writes to places apart that queue behind
// a write held in the kernel's copy, which the writer then answers back to
// back.
TEST_P(PageCacheWriterTest, WrittenPagesAreOnTheirWayToTheDiskOnceTheWriterIsIdle) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // The bytes from which the write-back starts at once.
  const size_t kPages = PageCacheWriter::kWriteBackBytes / page;
  const struct {
    const char* name;
    size_t pieces;
    size_t writes;
    bool behindHeld;
  } cases[] = {{"one range", 1, 1, false},
               {"four pieces", 4, 1, false},
               {"eight writes apart behind a held one", 1, 8, true}};
  for (const auto& shape : cases) {
    SCOPED_TRACE(shape.name);
    HeldPage held;
    if (shape.behindHeld && !held.Usable()) {
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "userfaultfd is not allowed here";
    }
    const std::string path = dir_.WriteFile("data-" + std::to_string(shape.pieces * 10 + shape.writes), "");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct statfs system {};
    ASSERT_EQ(::fstatfs(fd, &system), 0);
    if (system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC) {
      ::close(fd);
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the temporary directory has no disk beneath it";
    }
    // Each write's pages, then as many not written: the file's pages
    // alternate between written runs and holes; the held write's page comes
    // after the last hole.
    const size_t run = kPages / shape.writes;
    const std::string bytes(run * page, 'p');
    const uint64_t heldAt = 2 * shape.writes * bytes.size();
    std::vector<iovec> pieces;
    const size_t share = bytes.size() / shape.pieces;
    for (size_t i = 0; i < shape.pieces; ++i) {
      pieces.push_back(iovec{const_cast<char*>(bytes.data()) + i * share, share});
    }
    std::shared_ptr<IoProcessor> processor;
    std::shared_ptr<AsyncIo> first;
    RunInActor([&] {
      processor = engine().make();
      ASSERT_NE(processor, nullptr);
      processor->SetPageCacheWrites(true);
      processor->Start();
      if (shape.behindHeld) {
        first = std::make_shared<AsyncIo>(fd, AsyncIo::kWrite, held.Data(), held.Size(), heldAt);
        processor->Submit(first);
      }
    });
    ASSERT_NE(processor, nullptr);
    if (shape.behindHeld) {
      ASSERT_TRUE(held.AwaitTouched()) << "the held write never reached the kernel";
    }
    std::vector<std::shared_ptr<AsyncIo>> writes;
    RunInActor([&] {
      for (size_t i = 0; i < shape.writes; ++i) {
        const uint64_t offset = i * 2 * bytes.size();
        writes.push_back(shape.pieces == 1
                             ? std::make_shared<AsyncIo>(fd, AsyncIo::kWrite, const_cast<char*>(bytes.data()),
                                                         bytes.size(), offset)
                             : std::make_shared<AsyncIo>(fd, AsyncIo::kWrite, pieces, offset));
        processor->Submit(writes.back());
      }
    });
    if (shape.behindHeld) {
      held.Release('w');
    }
    RunInActor([&] {
      for (const std::shared_ptr<AsyncIo>& write : writes) {
        EXPECT_EQ(write->GetFuture()->Get(*CurrentActor()), bytes.size());
      }
      if (first != nullptr) {
        EXPECT_EQ(first->GetFuture()->Get(*CurrentActor()), held.Size());
      }
      // Returns once the writer is idle.
      processor->Stop();
      processor.reset();
    });
    const uint64_t size = shape.behindHeld ? heldAt + held.Size() : heldAt - bytes.size();
    const std::string states = PageStates(fd, size / page);
    ::close(fd);
    if (states.empty()) {
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the page flags are not readable here";
    }
    EXPECT_EQ(states.find('D'), std::string::npos) << "pages left dirty: " << states;
    const std::string content = ReadWholeFile(path);
    ASSERT_EQ(content.size(), size);
    for (size_t i = 0; i < shape.writes; ++i) {
      EXPECT_EQ(content.substr(i * 2 * bytes.size(), bytes.size()), bytes) << "write " << i;
    }
    if (shape.behindHeld) {
      EXPECT_EQ(content.substr(heldAt), std::string(held.Size(), 'w'));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, PageCacheWriterTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) { return kEngines[info.param].name; });

}  // namespace
