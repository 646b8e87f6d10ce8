#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

const char* kFunction = "static Version Version::DeserializeInternal(const MemRange&, uint16, uint16)";
const char* kFile = "/src/Common/BasicTypes/Version.cpp";

TEST(ExceptionWrapperTest, DetailedTextHasThrowSiteTypeAndArguments) {
  ExceptionWrapper<SerializationException> e(SerializationException("Unable to deserialize Version"), kFunction,
                                             kFile, 128, uint64_t{6}, int32_t{12});
  EXPECT_EQ(std::string(e.what()), std::string("Exception in ") + kFile + ":128\n" + "Function: " + kFunction +
                                       "\n" +
                                       "Type: 22SerializationException\n"
                                       "What: Unable to deserialize Version\n"
                                       "Additional arguments: 6, 12\n");
  EXPECT_EQ(std::string(e.GetMessage()), "Unable to deserialize Version\nAdditional arguments: 6, 12\n");
  EXPECT_STREQ(e.GetOriginalMessage(), "Unable to deserialize Version");
}

TEST(ExceptionWrapperTest, WithoutArgumentsDetailedTextHasFourLines) {
  ExceptionWrapper<InvalidStateException> e(InvalidStateException("Already mounted"), kFunction, kFile, 7);
  std::string detailed = e.GetDetailedMessage();
  EXPECT_EQ(Lines(detailed).size(), 4u);
  EXPECT_EQ(detailed.back(), '\n');
  EXPECT_EQ(std::string(e.GetMessage()), "Already mounted\n");
}

TEST(ExceptionWrapperTest, MacroRecordsThrowSiteAndIsCaughtByDomainBase) {
  int line = 0;
  try {
    line = __LINE__ + 1;
    ORVIK_THROW(DirExistsException("exists"), std::string("name"), std::filesystem::path("a/b"));
  } catch (const FileSystemException& e) {
    const auto& details = dynamic_cast<const ExceptionWrapperBase&>(e);
    EXPECT_EQ(details.Line(), line);
    EXPECT_NE(std::string(details.File()).find("ExceptionWrapperTest.cpp"), std::string::npos);
    EXPECT_NE(std::string(details.Function()).find("TestBody"), std::string::npos);
    EXPECT_EQ(details.TypeName(), "18DirExistsException");
    EXPECT_EQ(std::string(details.GetMessage()), "exists\nAdditional arguments: name, \"a/b\"\n");
    return;
  }
  FAIL() << "not caught by its base";
}

TEST(ExceptionWrapperTest, ExtraValueTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  auto textOf = [](const auto& value) { return exception_detail::ArgumentText(value); };
  const Case cases[] = {
      {textOf(uint8_t{65}), "A"},
      {textOf(true), "1"},
      {textOf(false), "0"},
      {textOf(int16_t{-5}), "-5"},
      {textOf(uint16_t{65535}), "65535"},
      {textOf(int64_t{-9000000000}), "-9000000000"},
      {textOf(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {textOf("plain"), "plain"},
      {textOf(std::string("with \"quotes\"")), "with \"quotes\""},
      {textOf(std::filesystem::path("a&b")), "\"a&&b\""},
      {textOf(boost::filesystem::path("x\"y")), "\"x&\"y\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(ExceptionWrapperTest, RewrappingKeepsArgumentsAndTakesNewSite) {
  try {
    try {
      ORVIK_THROW(InvalidArgumentException("bad"), "X", "Y");
    } catch (const ExceptionWrapper<InvalidArgumentException>& inner) {
      // The source binds as its domain exception; its dynamic type is the wrapper.
      ExceptionWrapper<InvalidArgumentException> outer(inner, "outer()", "o.cpp", 9, "Z");
      EXPECT_EQ(outer.TypeName(), "16ExceptionWrapperI24InvalidArgumentExceptionE");
      EXPECT_STREQ(outer.GetMessage(), "bad\nAdditional arguments: X, Y, Z\n");
      EXPECT_EQ(outer.Line(), 9);
      // The macro rewraps the domain exception instead of nesting wrappers.
      ORVIK_THROW(inner, "Z");
    }
  } catch (const ExceptionWrapper<InvalidArgumentException>& e) {
    EXPECT_STREQ(e.GetMessage(), "bad\nAdditional arguments: X, Y, Z\n");
    EXPECT_EQ(e.TypeName(), "16ExceptionWrapperI24InvalidArgumentExceptionE");
  }
}

TEST(ExceptionWrapperTest, CapturedPointerCarriesSiteArgumentsAndOneWrapper) {
  const int line = __LINE__ + 1;
  const std::exception_ptr captured = ORVIK_MAKE_EXCEPTION_PTR(DirExistsException("exists"), "X");
  std::exception_ptr rewrapped;
  try {
    std::rethrow_exception(captured);
  } catch (const FileSystemException& e) {
    const auto& details = dynamic_cast<const ExceptionWrapperBase&>(e);
    EXPECT_EQ(details.Line(), line);
    EXPECT_NE(std::string(details.File()).find("ExceptionWrapperTest.cpp"), std::string::npos);
    EXPECT_NE(std::string(details.Function()).find("TestBody"), std::string::npos);
    EXPECT_EQ(details.TypeName(), "18DirExistsException");
    EXPECT_STREQ(details.GetMessage(), "exists\nAdditional arguments: X\n");
    // Capturing a caught wrapper wraps its domain exception again.
    rewrapped = ORVIK_MAKE_EXCEPTION_PTR(dynamic_cast<const ExceptionWrapper<DirExistsException>&>(e), "Y");
  }
  try {
    std::rethrow_exception(rewrapped);
  } catch (const ExceptionWrapper<DirExistsException>& e) {
    EXPECT_EQ(typeid(e), typeid(ExceptionWrapper<DirExistsException>));
    EXPECT_STREQ(e.GetMessage(), "exists\nAdditional arguments: X, Y\n");
    return;
  }
  FAIL() << "not a single wrapper around the domain exception";
}

TEST(ExceptionWrapperTest, MessagelessClassesReportStandardOrOwnText) {
  ExceptionWrapper<MapFullException> bare(MapFullException(), kFunction, kFile, 1);
  EXPECT_NE(std::string(bare.what()).find("What: std::exception\n"), std::string::npos);
  ExceptionWrapper<ActorStoppedException> stopped(ActorStoppedException(), kFunction, kFile, 1);
  EXPECT_NE(std::string(stopped.what()).find("What: ActorStoppedException\n"), std::string::npos);
}

TEST(ExceptionWrapperTest, TextPointersAreReplacedByLaterCalls) {
  ExceptionWrapper<TimeoutException> e(TimeoutException("late"), kFunction, kFile, 3);
  const char* brief = e.GetMessage();
  std::string briefCopy = brief;
  e.GetDetailedMessage();
  EXPECT_EQ(briefCopy, "late\n");
  EXPECT_NE(std::string(e.GetMessage()), std::string(e.GetDetailedMessage()));
}

TEST(ExceptionWrapperTest, WithoutThrowSiteTextsAreEmpty) {
  ExceptionWrapper<TimeoutException> e(TimeoutException("late"), nullptr, nullptr, 0);
  EXPECT_STREQ(e.what(), "");
  EXPECT_STREQ(e.GetMessage(), "");
  EXPECT_STREQ(e.GetOriginalMessage(), "late");
}

TEST(ExceptionWrapperTest, ExceptionToStringByKind) {
  using Level = ExceptionDetails::Level;
  auto wrapped = std::make_exception_ptr(ExceptionWrapper<IoException>(IoException("disk"), kFunction, kFile, 5, 1));
  EXPECT_EQ(ExceptionToString(wrapped, "*** ", Level::Original), "*** disk");
  EXPECT_EQ(ExceptionToString(wrapped, "*** ", static_cast<Level>(7)), "*** disk");
  EXPECT_EQ(ExceptionToString(wrapped, "*** ", Level::Detailed).rfind("*** Exception in ", 0), 0u);
  EXPECT_EQ(ExceptionToString(std::make_exception_ptr(std::runtime_error("r")), "> ", Level::Detailed), "> r");
  EXPECT_EQ(ExceptionToString(std::make_exception_ptr(std::string("x")), "*** ", Level::Detailed), "*** x");
  EXPECT_EQ(ExceptionToString(std::make_exception_ptr(42), "*** ", Level::Detailed), "*** unknown type");
  EXPECT_EQ(ExceptionToString(nullptr, "*** ", Level::Detailed), "*** unknown type");
  try {
    throw std::string("current");
  } catch (...) {
    EXPECT_EQ(CurrentExceptionToString("", Level::Detailed), "current");
  }
}

TEST(ExceptionWrapperTest, ToExceptionPtrCrossesThreadsWithFullType) {
  std::exception_ptr captured;
  std::thread([&] {
    try {
      ORVIK_THROW(ObjectNotFoundException(), std::string("blocks/0001"));
    } catch (const ExceptionWrapperBase& e) {
      captured = e.ToExceptionPtr();
    }
  }).join();
  try {
    std::rethrow_exception(captured);
  } catch (const ObjectStoreException& e) {
    EXPECT_EQ(e.Flag(), 0);
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Object not found!");
    EXPECT_STREQ(GetExceptionMessage(e), "Object not found!\nAdditional arguments: blocks/0001\n");
    EXPECT_GT(dynamic_cast<const ExceptionDetails&>(e).Line(), 0);
    return;
  }
  FAIL();
}

TEST(ExceptionWrapperTest, PlainExceptionMessages) {
  std::runtime_error plain("plain");
  EXPECT_STREQ(GetExceptionMessage(plain), "plain");
  EXPECT_STREQ(GetOriginalExceptionMessage(plain), "plain");
}

TEST(ExceptionsTest, DefaultTextsAndCarriedFields) {
  EXPECT_STREQ(AssertionFailedException().what(), "Assertion failed.");
  EXPECT_STREQ(InvalidPathException().what(), "The path is invalid.");
  EXPECT_STREQ(WrongCredentialsException().what(), "Hmm, that didn't work. Please check your username / password.");
  EXPECT_STREQ(FileStore::FileTooBigException().what(), "File size limit exceeded.");
  EXPECT_EQ(BucketNotFoundException().Flag(), 1);
  EXPECT_EQ(ObjectStoreInaccessibleException().Flag(), 1);
  EXPECT_STREQ(BucketNotFoundException().what(), "Bucket not found!");
  EXPECT_EQ(HttpErrorException("", 404).StatusCode(), 404);
  EXPECT_EQ(SnapshotDoesNotExistException("Snapshot does not exist", 17).SnapshotId(), 17u);
  // A copy carries the fields along (the wrapper copies E with E's own copy).
  ExceptionWrapper<BucketNotFoundException> wrapped(BucketNotFoundException(), kFunction, kFile, 1);
  EXPECT_EQ(wrapped.Flag(), 1);
}

TEST(ExceptionsTest, HttpFailureText) {
  HttpException e("http://h/x", "GET", 500, {{"A", "1"}, {"B", "2"}}, "oops");
  EXPECT_STREQ(e.what(),
               "HTTP failure:\n"
               "    Request:\n"
               "        URL: http://h/x\n"
               "        Method: GET\n"
               "    Response:\n"
               "        Code: 500\n"
               "        Headers: A:1;B:2;\n"
               "        Body: oops");
  HttpException empty("u", "HEAD", 404, {}, "");
  std::string text = empty.what();
  EXPECT_TRUE(text.ends_with("        Headers: \n        Body: "));
}

}  // namespace
