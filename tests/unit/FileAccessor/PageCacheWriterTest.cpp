#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "CallableTestSupport.h"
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

INSTANTIATE_TEST_SUITE_P(Engines, PageCacheWriterTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) { return kEngines[info.param].name; });

}  // namespace
