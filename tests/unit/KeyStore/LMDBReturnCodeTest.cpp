#include "KeyStore/LMDBStore/LMDBReturnCode.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lmdb.h>

#include "Common/Exceptions.h"
#include "KeyStoreTestSupport.h"

namespace {

class LMDBReturnCodeTest : public ::testing::Test {
 protected:
  KeyStoreFatalErrorHandler recording_ = [this](const std::string& text) { reported_.push_back(text); };
  KeyStoreFatalErrorHandler none_;
  std::vector<std::string> reported_;
};

TEST_F(LMDBReturnCodeTest, SuccessDoesNothing) {
  ProcessLMDBReturnCode<IoException>(MDB_SUCCESS, recording_);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(LMDBReturnCodeTest, CorruptionTellsTheHandlerFirstThenThrows) {
  for (const int code : {MDB_PAGE_NOTFOUND, MDB_CORRUPTED, MDB_INVALID}) {
    SCOPED_TRACE(code);
    reported_.clear();
    const std::string text = mdb_strerror(code);
    EXPECT_EQ(
        MessageOf<DataCorruptedException>([&] { ProcessLMDBReturnCode<KeyStoreCommitException>(code, recording_); }),
        text);
    EXPECT_EQ(reported_, std::vector<std::string>{text});
    // Without a handler it only throws.
    EXPECT_EQ(MessageOf<DataCorruptedException>([&] { ProcessLMDBReturnCode<IoException>(code, none_); }), text);
  }
}

TEST_F(LMDBReturnCodeTest, FullMapAndFullDiskHaveTheirOwnExceptions) {
  EXPECT_THROW(ProcessLMDBReturnCode<KeyStoreCommitException>(MDB_MAP_FULL, recording_), MapFullException);
  EXPECT_EQ(
      MessageOf<NotEnoughDiskSpaceException>([&] { ProcessLMDBReturnCode<InitException>(ENOSPC, recording_); }),
      mdb_strerror(ENOSPC));
  EXPECT_TRUE(reported_.empty());
}

TEST_F(LMDBReturnCodeTest, OtherCodesBecomeTheGenericExceptionOfTheCaller) {
  const std::string notFound = "MDB_NOTFOUND: No matching key/data pair found";
  EXPECT_EQ(MessageOf<IoException>([&] { ProcessLMDBReturnCode<IoException>(MDB_NOTFOUND, recording_); }), notFound);
  EXPECT_EQ(MessageOf<KeyStoreCommitException>(
                [&] { ProcessLMDBReturnCode<KeyStoreCommitException>(MDB_BAD_TXN, recording_); }),
            mdb_strerror(MDB_BAD_TXN));
  EXPECT_EQ(MessageOf<InitException>([&] { ProcessLMDBReturnCode<InitException>(EACCES, recording_); }),
            mdb_strerror(EACCES));
  EXPECT_TRUE(reported_.empty());
}

}  // namespace
