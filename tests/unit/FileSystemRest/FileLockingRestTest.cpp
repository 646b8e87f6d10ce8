// What the route "locks" reads of its query and writes of an audit: the
// policy bits of its two flags, the refusal of a flag's bad value, and the
// document of both lists with every member of a lock, the path and kind
// only where they were resolved.
#include "FileSystem/Rest/FileLockingRest.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Locking/FileLockingAudit.h"
#include "ThrownBy.h"

namespace {

using KeyRangeLocking::LockType;

/// Keeps the members in the order of the text.
Poco::JSON::Object::Ptr Parse(const std::string& body) {
  // The flag makes the handler preserve insertion order. Without it the names would come back
  // sorted, "fileLocks" before "parentLocks", and the checks of member order would say nothing
  // about the text. The parser takes ownership of the handler.
  Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
  // Throws if the document's top value is not an object, which fails the calling test.
  return parser.parse(body).extract<Poco::JSON::Object::Ptr>();
}

// Returns the names in written order, for objects that come from Parse. Comparing the whole list
// finds missing, additional and misplaced members at once.
std::vector<std::string> Keys(const Poco::JSON::Object::Ptr& object) {
  std::vector<std::string> keys;
  object->getNames(keys);
  return keys;
}

TEST(FileLockingRestTest, EachFlagSetsItsBitWhateverTheCaseOfItsName) {
  struct Case {
    // A list of pairs, not a map: it keeps the order and allows the same name twice, which the
    // case of the repeated flag needs.
    HttpParameters query;
    ListLocksPolicy policy;
  };
  // "extended" is worth 1 and "resolvePaths" 2, so both together give 3. A flag with an empty
  // value counts as set, the values match in any case too, and "false" or "0" leaves the bit
  // clear: resolvePaths=false with extended=1 gives 1. Unknown names are ignored.
  const std::vector<Case> cases = {
      {{}, 0},
      {{{"extended", ""}}, 1},
      {{{"extended", "true"}}, 1},
      {{{"EXTENDED", "True"}}, 1},
      {{{"extended", "1"}}, 1},
      {{{"extended", "false"}}, 0},
      {{{"extended", "0"}}, 0},
      {{{"resolvePaths", ""}}, 2},
      {{{"resolvepaths", "TRUE"}}, 2},
      {{{"resolvePaths", "false"}, {"extended", "1"}}, 1},
      {{{"extended", "true"}, {"resolvePaths", "true"}}, 3},
      // The first occurrence counts.
      {{{"resolvePaths", "0"}, {"resolvePaths", "1"}}, 0},
      {{{"other", "x"}}, 0},
  };
  for (const Case& c : cases) {
    // Rebuilds the query, such as "extended=true&resolvePaths=true&", so that a failure tells
    // which case it was.
    std::string text;
    for (const auto& [name, value] : c.query) {
      text += name + "=" + value + "&";
    }
    EXPECT_EQ(FileLockingRest::PolicyOf(c.query), c.policy) << text;
  }
}

TEST(FileLockingRestTest, AFlagWithAnotherValueIsRefusedByName) {
  struct Case {
    HttpParameters query;
    std::string message;
  };
  // Values are matched whole and untrimmed: " true" is refused, and its message shows two spaces
  // because the value is repeated as it came. "2" is refused although it is that flag's bit. In
  // the last case a valid first flag does not hide the bad second one.
  const std::vector<Case> cases = {
      {{{"extended", "yes"}}, "Invalid 'extended' value: yes"},
      {{{"resolvePaths", "2"}}, "Invalid 'resolvePaths' value: 2"},
      {{{"resolvePaths", " true"}}, "Invalid 'resolvePaths' value:  true"},
      {{{"extended", "true"}, {"resolvePaths", "-"}}, "Invalid 'resolvePaths' value: -"},
  };
  for (const Case& c : cases) {
    // The exact text is compared, so the message must name the flag at fault and quote its value.
    EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { FileLockingRest::PolicyOf(c.query); }).message, c.message);
  }
}

TEST(FileLockingRestTest, TheDocumentHoldsBothListsInOrderWithEveryMemberOfALock) {
  FileLockingAuditResult result;
  // The ids, nodes and names differ between the entries, so a mixed-up entry or member shows in
  // the checks below.
  result.parentLocks.push_back(FileLockAuditEntry{FileId(7, 2), LockType::ConcurrentWrite,
                                                  LockHolder{2, "build-host", "ann"},
                                                  boost::filesystem::path("docs"), FsEntry::Type::Dir});
  // Path and kind are both absent here, as for a lock whose path was not resolved. The names
  // "UNKNOWN" are ordinary strings to the writer and come out unchanged.
  result.fileLocks.push_back(FileLockAuditEntry{FileId(9, 3), LockType::Exclusive,
                                                LockHolder{3, "UNKNOWN", "UNKNOWN"}, std::nullopt, std::nullopt});
  // The empty machine name must still be written, as an empty string. Only the optional path and
  // kind may be left out.
  result.fileLocks.push_back(FileLockAuditEntry{FileId(11, 3), LockType::ProtectedRead, LockHolder{3, "", "bob"},
                                                boost::filesystem::path("docs/a.txt"), FsEntry::Type::File});
  // An entry of another kind than a file or a directory is written as "dir"
  // too: only a file is a file.
  result.fileLocks.push_back(FileLockAuditEntry{FileId(12, 3), LockType::ProtectedWrite, LockHolder{3, "", ""},
                                                boost::filesystem::path("docs/link"), FsEntry::Type::Link});
  std::ostringstream out;
  FileLockingRest::WriteAuditResult(result, out);
  const std::string body = out.str();
  const Poco::JSON::Object::Ptr answer = Parse(body);
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"parentLocks", "fileLocks"}));

  const Poco::JSON::Array::Ptr parents = answer->getArray("parentLocks");
  ASSERT_EQ(parents->size(), 1u);
  const Poco::JSON::Object::Ptr dir = parents->getObject(0);
  // Five members in a fixed order. The holder is a nested object, not a set of members of the lock
  // itself.
  EXPECT_EQ(Keys(dir), (std::vector<std::string>{"id", "lockType", "holder", "path", "type"}));
  EXPECT_EQ(dir->getValue<std::string>("id"), FileId(7, 2).ToString());
  EXPECT_EQ(dir->getValue<std::string>("lockType"), "ConcurrentWrite");
  const Poco::JSON::Object::Ptr holder = dir->getObject("holder");
  // The order of the document, not of the structure: LockHolder is filled with the node first, and
  // the document writes it last.
  EXPECT_EQ(Keys(holder), (std::vector<std::string>{"machineName", "userName", "nodeId"}));
  EXPECT_EQ(holder->getValue<std::string>("machineName"), "build-host");
  EXPECT_EQ(holder->getValue<std::string>("userName"), "ann");
  EXPECT_EQ(holder->getValue<uint32_t>("nodeId"), 2u);
  EXPECT_EQ(dir->getValue<std::string>("path"), "docs");
  EXPECT_EQ(dir->getValue<std::string>("type"), "dir");

  const Poco::JSON::Array::Ptr files = answer->getArray("fileLocks");
  ASSERT_EQ(files->size(), 3u);
  const Poco::JSON::Object::Ptr unresolved = files->getObject(0);
  // The two members are missing altogether, not written as null, so a reader can test for their
  // presence.
  EXPECT_EQ(Keys(unresolved), (std::vector<std::string>{"id", "lockType", "holder"})) << "no path, no kind";
  EXPECT_EQ(unresolved->getValue<std::string>("lockType"), "Exclusive");
  EXPECT_EQ(unresolved->getObject("holder")->getValue<std::string>("userName"), "UNKNOWN");
  // The entries are read by index, which also proves that the list keeps the order in which the
  // locks were added.
  EXPECT_EQ(files->getObject(1)->getValue<std::string>("id"), FileId(11, 3).ToString());
  EXPECT_EQ(files->getObject(1)->getValue<std::string>("path"), "docs/a.txt");
  EXPECT_EQ(files->getObject(1)->getValue<std::string>("type"), "file");
  EXPECT_EQ(files->getObject(1)->getObject("holder")->getValue<std::string>("machineName"), "");
  EXPECT_EQ(files->getObject(2)->getValue<std::string>("type"), "dir");
}

TEST(FileLockingRestTest, AnEmptyAuditIsTwoEmptyLists) {
  std::ostringstream out;
  FileLockingRest::WriteAuditResult(FileLockingAuditResult{}, out);
  const Poco::JSON::Object::Ptr answer = Parse(out.str());
  // Both names are present even without a single lock, so a reader can take either list without
  // first asking whether it exists.
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"parentLocks", "fileLocks"}));
  EXPECT_EQ(answer->getArray("parentLocks")->size(), 0u);
  EXPECT_EQ(answer->getArray("fileLocks")->size(), 0u);
}

}  // namespace
