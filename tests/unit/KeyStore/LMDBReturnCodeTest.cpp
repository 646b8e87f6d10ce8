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
  KeyStoreFatalErrorHandler recording_ = [this](const std::string& text) {
    reported_.push_back(text);
  };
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
    EXPECT_THROW_TEXT(ProcessLMDBReturnCode<KeyStoreCommitException>(code, recording_),
                      DataCorruptedException, text);
    EXPECT_EQ(reported_, std::vector<std::string>{text});
    // Without a handler it only throws.
    EXPECT_THROW_TEXT(ProcessLMDBReturnCode<IoException>(code, none_), DataCorruptedException,
                      text);
  }
}

TEST_F(LMDBReturnCodeTest, FullMapAndFullDiskHaveTheirOwnExceptions) {
  EXPECT_THROW(ProcessLMDBReturnCode<KeyStoreCommitException>(MDB_MAP_FULL, recording_),
               MapFullException);
  EXPECT_THROW_TEXT(ProcessLMDBReturnCode<InitException>(ENOSPC, recording_),
                    NotEnoughDiskSpaceException, mdb_strerror(ENOSPC));
  EXPECT_TRUE(reported_.empty());
}

TEST_F(LMDBReturnCodeTest, OtherCodesBecomeTheGenericExceptionOfTheCaller) {
  const std::string notFound = "MDB_NOTFOUND: No matching key/data pair found";
  EXPECT_THROW_TEXT(ProcessLMDBReturnCode<IoException>(MDB_NOTFOUND, recording_), IoException,
                    notFound);
  EXPECT_THROW_TEXT(ProcessLMDBReturnCode<KeyStoreCommitException>(MDB_BAD_TXN, recording_),
                    KeyStoreCommitException, mdb_strerror(MDB_BAD_TXN));
  EXPECT_THROW_TEXT(ProcessLMDBReturnCode<InitException>(EACCES, recording_), InitException,
                    mdb_strerror(EACCES));
  EXPECT_TRUE(reported_.empty());
}

}  // namespace
