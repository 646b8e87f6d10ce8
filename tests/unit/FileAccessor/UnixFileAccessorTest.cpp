/*
 * Checks how the Unix file accessor turns its calls into system calls, and their failures into
 * exception texts and classes. The first tests drive HandleIoError and ThrowIoError directly; the
 * later ones go through the accessor on real files and compare the result with what an independent
 * stream, the file system or /proc reports. Failures are matched by exact text in many places, so
 * rewording a message breaks tests here. The accessor must be opened before data calls and closed
 * before it is opened again.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "ThrownBy.h"
#include "FileAccessor/FileAccessor.h"
#include "FileAccessor/Linux/LinuxFileDescriptor.h"
#include "FileAccessor/Unix/IoErrors.h"
#include "FileAccessor/Unix/UnixFileAccessor.h"
#include "FileTestSupport.h"
#include "MissingPrerequisite.h"

namespace {

// Reads through a stream of its own, so the result does not depend on the accessor under test. A
// file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The open flags of a descriptor of this process, from /proc/self/fdinfo.
int OpenFlagsOf(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  // Walks the text word by word until the key, whose value is written in octal: "0100002" becomes
  // 32770, and its two lowest bits are 2, which is O_RDWR.
  while (info >> key) {
    if (key == "flags:") {
      std::string octal;
      info >> octal;
      return std::stoi(octal, nullptr, 8);
    }
  }
  // Has every bit set, so the access mode masks to 3, which is neither O_RDONLY nor O_RDWR, and a
  // caller's comparison fails.
  return -1;
}

// -- HandleIoError --------------------------------------------------------------

TEST(HandleIoErrorTest, BuildsTheTextAndChoosesTheClassByErrorNumber) {
  // Error number 0 means there is no system error to describe: the context stands alone, without
  // colon or final period. ENOSPC is the one number here that selects the disk-space class.
  struct Case {
    const char* context;
    int error;
    const char* text;
    bool no_space;
  } const cases[] = {
      {"open failed", ENOENT, "open failed: No such file or directory.", false},
      {"Preallocate failed", ENOSPC, "Preallocate failed: No space left on device.", true},
      {"Short read", 0, "Short read", false},
      {"read failed", EBADF, "read failed: Bad file descriptor.", false},
  };
  for (const Case& c : cases) {
    // The exception comes back as a pointer and is not thrown at the caller, so one result can be
    // examined twice: by class and text, then by its wrapper.
    const std::exception_ptr error = HandleIoError(c.context, c.error);
    if (c.no_space) {
      EXPECT_EQ(CapturedMessageOf<NotEnoughDiskSpaceException>(error), c.text);
    } else {
      EXPECT_EQ(CapturedMessageOf<IoException>(error), c.text);
    }
    // Wrapped with its throw site like every error of the system.
    try {
      std::rethrow_exception(error);
    } catch (const ExceptionWrapperBase& wrapper) {
      EXPECT_NE(std::string(wrapper.Function()).find("HandleIoError"), std::string::npos);
    } catch (...) {
      ADD_FAILURE() << "not wrapped";
    }
  }
}

TEST(HandleIoErrorTest, ThrowIoErrorUsesErrnoWhenNoNumberIsGiven) {
  errno = ENOSPC;
  EXPECT_EQ(MessageOf<NotEnoughDiskSpaceException>([] { ThrowIoError("write failed"); }),
            "write failed: No space left on device.");
  // An explicit number wins over errno, which this test last set to ENOSPC.
  EXPECT_EQ(MessageOf<IoException>([] { ThrowIoError("close failed", EIO); }), "close failed: Input/output error.");
}

// -- The synchronous accessor ---------------------------------------------------------

class UnixFileAccessorTest : public ::testing::Test {
 protected:
  // An accessor whose descriptor the test can look at.
  std::unique_ptr<FileAccessor> MakeObservedAccessor() {
    auto descriptor = std::make_unique<LinuxFileDescriptor>();
    // Taken before the move, because the accessor owns the descriptor afterwards. The pointer is
    // valid only while that accessor lives, and the next call replaces it.
    descriptor_ = descriptor.get();
    return std::make_unique<UnixFileAccessor>(std::move(descriptor));
  }

  std::unique_ptr<FileAccessor> OpenOn(const std::string& content) {
    const std::string path = dir_.WriteFile("data", content);
    auto accessor = MakeFileAccessor();
    // The two switches are the write cache and the page cache, in that order; with both on,
    // neither O_SYNC nor O_DIRECT is expected.
    accessor->Open(path, FileAccessMode::ReadWrite, true, true);
    return accessor;
  }

  TempDir dir_;
  LinuxFileDescriptor* descriptor_ = nullptr;
};

TEST_F(UnixFileAccessorTest, ReadsExactlyTheBufferOrNothingAtTheEnd) {
  auto accessor = OpenOn("0123456789");
  struct Case {
    uint64_t offset;
    uint64_t size;
    uint64_t expected;
    const char* bytes;
  } const cases[] = {
      {0, 10, 10, "0123456789"}, {3, 4, 4, "3456"}, {10, 4, 0, ""}, {50, 4, 0, ""}, {5, 0, 0, ""},
  };
  for (const Case& c : cases) {
    MutableBuffer buffer(c.size);
    EXPECT_EQ(accessor->Read(c.offset, buffer), c.expected) << "offset " << c.offset;
    EXPECT_EQ(std::string(buffer.Data(), c.expected), c.bytes);
  }
}

TEST_F(UnixFileAccessorTest, ReadThatReachesTheEndPartwayFails) {
  auto accessor = OpenOn("0123456789");
  MutableBuffer buffer(8);
  // Only 4 of the 8 bytes exist from offset 6 on. A partial read is an error and not a smaller
  // count, and the text carries no system error.
  EXPECT_EQ(MessageOf<IoException>([&] { accessor->Read(6, buffer); }), "Short read");
}

TEST_F(UnixFileAccessorTest, WritesAtOffsetsWithoutAFilePosition) {
  auto accessor = OpenOn("");
  const std::string tail = "tail";
  const std::string head = "head";
  // Writing the tail first leaves a gap: bytes 6 to 9 are set, then 0 to 3, and bytes 4 and 5 read
  // as zeros. The size is 6 + 4 = 10.
  EXPECT_EQ(accessor->Write(6, MemRange(tail.data(), tail.size())), 4u);
  EXPECT_EQ(accessor->Write(0, MemRange(head.data(), head.size())), 4u);
  EXPECT_EQ(accessor->GetSize(), 10u);
  // The explicit length 10 is needed, since a plain literal would end at the first zero byte.
  EXPECT_EQ(ReadWholeFile(dir_.File("data")), std::string("head\0\0tail", 10));
}

TEST_F(UnixFileAccessorTest, OpenOfAMissingFileFailsAndLeavesTheAccessorClosed) {
  auto accessor = MakeFileAccessor();
  EXPECT_EQ(
      MessageOf<IoException>([&] { accessor->Open(dir_.File("missing"), FileAccessMode::ReadOnly, true, true); }),
      "open failed: No such file or directory.");
  EXPECT_FALSE(boost::filesystem::exists(dir_.File("missing")));
  MutableBuffer buffer(4);
  // After the failed open the accessor behaves as if never opened: the read reaches a closed
  // descriptor, and Close must still be harmless.
  EXPECT_EQ(MessageOf<IoException>([&] { accessor->Read(0, buffer); }), "read failed: Bad file descriptor.");
  accessor->Close();
}

TEST_F(UnixFileAccessorTest, UnknownAccessModeFailsBeforeOpening) {
  auto accessor = MakeObservedAccessor();
  const std::string path = dir_.WriteFile("data", "x");
  errno = ENOSPC;  // a stale error number must not leak into the text
  EXPECT_EQ(MessageOf<IoException>([&] { accessor->Open(path, static_cast<FileAccessMode>(2), true, true); }),
            "File access mode not implemented");
  EXPECT_FALSE(descriptor_->IsOpen());
}

TEST_F(UnixFileAccessorTest, CacheSwitchesBecomeOpenFlags) {
  const std::string path = dir_.WriteFile("data", "x");
  // Each row switches off at most one cache: no write cache must give O_SYNC, no page cache
  // O_DIRECT.
  struct Case {
    FileAccessMode mode;
    bool write_cache;
    bool page_cache;
    int access;
    bool sync;
    bool direct;
  } const cases[] = {
      {FileAccessMode::ReadWrite, true, true, O_RDWR, false, false},
      {FileAccessMode::ReadWrite, false, true, O_RDWR, true, false},
      {FileAccessMode::ReadOnly, true, true, O_RDONLY, false, false},
      {FileAccessMode::ReadWrite, true, false, O_RDWR, false, true},
  };
  for (const Case& c : cases) {
    auto accessor = MakeObservedAccessor();
    try {
      accessor->Open(path, c.mode, c.write_cache, c.page_cache);
    } catch (const IoException& e) {
      // Some file systems (tmpfs) refuse O_DIRECT.
      ASSERT_TRUE(c.direct) << GetOriginalExceptionMessage(e);
      // Only the O_DIRECT row may be refused by the file system; its flags then cannot be checked.
      continue;
    }
    const int flags = OpenFlagsOf(descriptor_->Descriptor());
    EXPECT_EQ(flags & O_ACCMODE, c.access);
    // On Linux O_SYNC contains the O_DSYNC bit, so the whole mask is compared; a test for non-zero
    // would also accept O_DSYNC alone.
    EXPECT_EQ((flags & O_SYNC) == O_SYNC, c.sync);
    EXPECT_EQ((flags & O_DIRECT) != 0, c.direct);
    EXPECT_EQ(flags & O_CREAT, 0);
    EXPECT_NE(flags & O_CLOEXEC, 0) << "a child process would inherit the file";
  }
}

TEST_F(UnixFileAccessorTest, OpeningAnOpenAccessorIsRefused) {
  auto accessor = OpenOn("x");
  EXPECT_FALSE(MessageOf<InvalidStateException>([&] {
                 accessor->Open(dir_.File("data"), FileAccessMode::ReadOnly, true, true);
               }).empty());
}

TEST_F(UnixFileAccessorTest, CloseIsIdempotentAndDataCallsThenFail) {
  auto accessor = MakeObservedAccessor();
  // Close is called in three states: never opened, open, and already closed.
  accessor->Close();
  accessor->Open(dir_.WriteFile("data", "abc"), FileAccessMode::ReadOnly, true, true);
  accessor->Close();
  EXPECT_FALSE(descriptor_->IsOpen());
  accessor->Close();
  EXPECT_EQ(MessageOf<IoException>([&] { accessor->GetSize(); }), "getSize failed: Bad file descriptor.");
}

TEST_F(UnixFileAccessorTest, TruncateCutsOrGrowsWithZeros) {
  auto accessor = OpenOn("0123456789");
  // Truncating to the current size must leave the content alone.
  accessor->Truncate(10);
  EXPECT_EQ(ReadWholeFile(dir_.File("data")), "0123456789");
  accessor->Truncate(4);
  EXPECT_EQ(ReadWholeFile(dir_.File("data")), "0123");
  accessor->Truncate(4096);
  EXPECT_EQ(accessor->GetSize(), 4096u);
  // The 4096 bytes minus the 4 kept ones: the old "456789" must not reappear after the file grows
  // again.
  MutableBuffer grown(4092);
  EXPECT_EQ(accessor->Read(4, grown), 4092u);
  EXPECT_EQ(std::string(grown.Data(), grown.Size()), std::string(4092, '\0'));
  accessor->Flush();
}

TEST_F(UnixFileAccessorTest, CreateEmptiesAnExistingFile) {
  const std::string path = dir_.WriteFile("data", "old content");
  auto accessor = MakeFileAccessor();
  accessor->Create(path);
  EXPECT_TRUE(boost::filesystem::exists(path));
  EXPECT_EQ(boost::filesystem::file_size(path), 0u);
}

TEST_F(UnixFileAccessorTest, CreateInAMissingDirectoryFails) {
  auto accessor = MakeFileAccessor();
  const std::string path = dir_.File("missing/data");
  // Create's text has its own form, with the path and the system's text but no final period.
  EXPECT_EQ(MessageOf<IoException>([&] { accessor->Create(path); }),
            "Could not create file: " + path + "No such file or directory");
}

TEST_F(UnixFileAccessorTest, WritingToAFullDeviceIsNotEnoughDiskSpace) {
  auto accessor = MakeFileAccessor();
  // Linux lets this device be opened, but every write to it fails with ENOSPC, so no file system
  // has to be filled.
  accessor->Open("/dev/full", FileAccessMode::ReadWrite, true, true);
  const std::string data = "abc";
  EXPECT_EQ(MessageOf<NotEnoughDiskSpaceException>([&] { accessor->Write(0, MemRange(data.data(), data.size())); }),
            "write failed: No space left on device.");
}

TEST_F(UnixFileAccessorTest, FullFileSystem) {
  SmallTmpfs fs("size=64k,nr_inodes=3");
  if (!fs.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "cannot mount a tmpfs here";
  }
  auto accessor = MakeFileAccessor();
  // Create must not leave the accessor open, or the Open that follows would be refused.
  accessor->Create(fs.File("data"));
  accessor->Open(fs.File("data"), FileAccessMode::ReadWrite, true, true);

  // 1 MiB cannot fit in 64 KiB. Growing reserves real space, so the shortage shows up here and not
  // at a later write.
  EXPECT_EQ(MessageOf<NotEnoughDiskSpaceException>([&] { accessor->Truncate(1 << 20); }),
            "Preallocate failed: No space left on device.");

  // A write larger than the free space stops part-way: an error, never
  // continued, and the next one finds no space at all.
  const std::string big(96 * 1024, 'x');
  EXPECT_EQ(MessageOf<IoException>([&] { accessor->Write(0, MemRange(big.data(), big.size())); }), "Short write");
  // Starts at 98304, past what the short write stored, so it needs new space and gets none.
  EXPECT_EQ(MessageOf<NotEnoughDiskSpaceException>([&] { accessor->Write(big.size(), MemRange(big.data(), 4096)); }),
            "write failed: No space left on device.");

  // Running out of inodes: Create reports it as a plain I/O error.
  bool createFailed = false;
  // The root directory and "data" use two of the three inodes, so "more0" takes the last and
  // "more1" should fail; the bound only keeps the loop finite.
  for (int i = 0; i < 4 && !createFailed; ++i) {
    try {
      accessor->Create(fs.File("more" + std::to_string(i)));
    } catch (const IoException& e) {
      createFailed = true;
      EXPECT_NE(std::string(GetOriginalExceptionMessage(e)).find("No space left on device"), std::string::npos);
    }
  }
  EXPECT_TRUE(createFailed);
}

}  // namespace
