// The data-stream handlers every format gets: null handlers that read and
// write nothing, and a refusal while the kelsum's version is not known.
#include "Metadata/DataStream/DataStreamHandlersBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Common/Exceptions.h"
#include "ThrownBy.h"

namespace {

// The callbacks of both interfaces set one shared flag, so a handler that passed a call on to
// them, in whichever of the twelve rounds, fails the single check after the loop.
TEST(DataStreamHandlersBuilderTest, EveryKnownVersionGetsTheNullHandlers) {
  bool called = false;
  const DataStreamHandlersBuilder::ReaderInterface reader{
      [&](const FileId&, uint64_t, MutableBuffer*) { called = true; }, [&](const FileId&) { called = true; }};
  const DataStreamHandlersBuilder::WriterInterface writer{
      [&](const FileId&) { called = true; }, [&](const std::string&) { called = true; },
      [&](const FileId&, MemRange, uint64_t, bool) { called = true; }};
  for (uint16_t v = 1; v <= 12; ++v) {
    SCOPED_TRACE(v);
    const auto read = DataStreamHandlersBuilder::BuildReader({KelsumVersion(v)}, reader);
    const auto write = DataStreamHandlersBuilder::BuildWriter({KelsumVersion(v)}, writer);
    EXPECT_NE(dynamic_cast<NullDataStreamReader*>(read.get()), nullptr);
    EXPECT_NE(dynamic_cast<NullDataStreamWriter*>(write.get()), nullptr);
    // Four bytes are in the buffer before the read, so a handler that appended to it or cleared it
    // would change the size.
    MutableBuffer out(MemRange("kept", 4));
    read->Read({FileId(3, 1), 0, true}, &out);
    EXPECT_EQ(out.Size(), 4u);
    EXPECT_EQ(read->GetSize(FileId(3, 1)), 0u);
    EXPECT_EQ(read->GetSize(FileId(3, 1)), 0u);
    // The starting id differs from the file's own 3, 1, so a write that assigned a stream id would
    // show.
    FileId stream(9, 9);
    write->Write({"user.a", MemRange("xy", 2), 0, false, FileId(3, 1), std::nullopt}, stream);
    EXPECT_EQ(stream, FileId(9, 9));
    // Even a size of 1073741824 must not send the attribute to a stream, since the null writer
    // would drop it.
    EXPECT_FALSE(write->ShouldUseDataStream("user.a", 1u << 30));
  }
  EXPECT_FALSE(called);
}

TEST(DataStreamHandlersBuilderTest, AnUnknownVersionIsRefusedByBoth) {
  // Empty braces leave the version unset, unlike the KelsumVersion(v) given above, and the refusal
  // must come as an exception and not as a null handler.
  EXPECT_EQ(WrappedMessageOf<InvalidConfigException>([] { DataStreamHandlersBuilder::BuildReader({}, {}); }),
            "Invalid configuration.");
  EXPECT_EQ(WrappedMessageOf<InvalidConfigException>([] { DataStreamHandlersBuilder::BuildWriter({}, {}); }),
            "Invalid configuration.");
}

}  // namespace
