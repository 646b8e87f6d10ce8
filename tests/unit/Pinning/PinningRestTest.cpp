// The REST handler "pin" on the local REST service, asked over HTTP on
// 127.0.0.1, in front of the real pinning manager and path manager.
#include "FileSystem/Pinning/PinningRest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include "FileSystem/Pinning/FsEntryStateJson.h"
#include "ThrownBy.h"
#include "unit/Pinning/RestTestSupport.h"

namespace {

using pinning_test::Facade;
using pinning_test::ParseObject;
using pinning_test::Text;
using Parameters = RestCallTest::QueryParameters;
using Reply = RestCallTest::Reply;

class PinningRestTest : public pinning_test::PinningFixture {
 protected:
  // The handler is registered before Start(). The fixture's counter begins at 700, so A gets
  // FileId(701, 1), f.txt (702, 1) and B (703, 1).
  PinningRestTest() {
    a_ = Dir(FileId::Root(), "A");
    f_ = File(a_, "f.txt");
    b_ = Dir(FileId::Root(), "B");
    service_.RegisterHandler("pin", std::make_shared<PinningRest>(&facade_, &facade_, &facade_, ActorRef()));
    service_.Start();
  }
  // This body runs before the base destructor resets the pinning manager and stops the host, so
  // the service has stopped by the time the objects behind the handler go away.
  ~PinningRestTest() override { service_.Stop(); }

  Reply Send(const std::string& method, const Parameters& parameters = {}, const std::string& route = "/pin") {
    return RestCallTest::Call(service_.GetPort(), method, route, parameters);
  }
  /// (path, state, id, artificial) of each listed entry.
  static std::vector<std::string> Listed(const Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> listed;
    const Poco::JSON::Array::Ptr entries = ParseObject(reply.body)->getArray("pinnedEntries");
    // getArray gives a null pointer when the member is absent; testing it here turns a reply
    // without the array into an empty list.
    for (size_t i = 0; entries && i < entries->size(); ++i) {
      const Poco::JSON::Object::Ptr entry = entries->getObject(static_cast<unsigned int>(i));
      listed.push_back(entry->getValue<std::string>("path") + " " + entry->getValue<std::string>("state") + " " +
                       entry->getValue<std::string>("id") + " " +
                       (entry->getValue<bool>("artificial") ? "artificial" : "root"));
    }
    return listed;
  }

  Facade facade_{*this};
  // Port 0 lets the operating system choose a free port, which Send reads back through GetPort().
  RestfulService service_{"127.0.0.1", 0, "PinningRestTest"};
  FileId a_, f_, b_;
};

TEST_F(PinningRestTest, PutPinsAPathThatGetThenListsAndAsksAboutAndDeleteUnpinsIt) {
  EXPECT_EQ(Listed(Send("GET")), std::vector<std::string>{});
  const Reply put = Send("PUT", {{"path", "A"}});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "");
  // Preloads() empties the record as it reads it, so the next check, after the DELETE calls, sees
  // just what was added since this one.
  EXPECT_EQ(Preloads(), std::vector<std::string>{"Pin " + Text(a_)});

  // Without "includePinState" every entry is reported pinned, whatever the
  // preloads say.
  record_->SetStates({kPreloadEntryPreloading});
  EXPECT_EQ(Listed(Send("GET")), std::vector<std::string>{"A Pinned " + Text(a_) + " root"});
  EXPECT_EQ(Listed(Send("GET", {{"includePinState", ""}})),
            std::vector<std::string>{"A Pinning " + Text(a_) + " root"});

  // Neither the parameter name nor the path has to match in case: "PATH" is read as "path" and
  // "a/F.txt" finds A/f.txt. The file has no pin of its own; it counts as pinned through its
  // parent A.
  const Reply asked = Send("GET", {{"PATH", "a/F.txt"}});
  EXPECT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.body, "{\n    \"pinned\": true\n}");
  const Reply other = Send("GET", {{"path", "B"}});
  EXPECT_FALSE(ParseObject(other.body)->getValue<bool>("pinned"));
  // Present with an empty value: the count comes too (no data cache: 0).
  const Reply pages = Send("GET", {{"path", "A/f.txt"}, {"PinnedPages", ""}});
  EXPECT_EQ(ParseObject(pages.body)->getValue<uint64_t>("pinnedPages"), 0u) << pages.body;

  const Reply child = Send("DELETE", {{"path", "A/f.txt"}});
  EXPECT_EQ(child.status, 400);
  EXPECT_EQ(child.body, "Unpinning child of a pinned entry is not allowed");
  const Reply unpin = Send("DELETE", {{"path", "A"}});
  EXPECT_EQ(unpin.status, 200) << unpin.body;
  // A single entry here also shows that the refused DELETE of A/f.txt sent nothing to the preload
  // manager.
  EXPECT_EQ(Preloads(), std::vector<std::string>{"Unpin " + Text(a_)});
  EXPECT_EQ(Listed(Send("GET")), std::vector<std::string>{});
  EXPECT_TRUE(StoredRoots().empty());
}

TEST_F(PinningRestTest, AnInaccessibleRootIsListedOnlyWhenAskedForWithItsRealId) {
  const FileId gone(999, 1);
  CallExternal(
      0, config_, &ConfigManagerBase::SetLocalConfig,
      Config::SettingList{Config::Setting("FileSystem.PinnedEntries", Config::MultiString{Text(a_), Text(gone)})});
  // The new configuration manager works on the same directory, so the list with both ids survives
  // and is what the new pinning manager starts from.
  Restart();
  EXPECT_EQ(Listed(Send("GET")), std::vector<std::string>{"A Pinned " + Text(a_) + " root"});
  // The value "no" still switches the option on: its presence counts, as with the empty value of
  // "includePinState".
  EXPECT_EQ(Listed(Send("GET", {{"IncludeNonAccessible", "no"}})),
            (std::vector<std::string>{"A Pinned " + Text(a_) + " root",
                                      "<Inaccessible> Unknown " + Text(gone) + " root"}));
  // A file system that answers no states leaves the default.
  facade_.withoutDirtyPaths = true;
  // If these states were used, A would be listed as Pinning, as in the first test; the expected
  // Pinned shows that they were not.
  record_->SetStates({kPreloadEntryPreloading, kPreloadEntryPreloading});
  EXPECT_EQ(Listed(Send("GET", {{"includePinState", ""}})),
            std::vector<std::string>{"A Pinned " + Text(a_) + " root"});
}

TEST_F(PinningRestTest, VerbsWithoutAPathAndPostAreNotImplementedAndAMissingPathIsRefused) {
  struct Case {
    std::string method;
    Parameters parameters;
  };
  for (const Case& c :
       std::vector<Case>{{"PUT", {}}, {"DELETE", {}}, {"POST", {{"path", "A"}}}, {"PUT", {{"paths", "A"}}}}) {
    const Reply reply = Send(c.method, c.parameters);
    EXPECT_EQ(reply.status, 405) << c.method;
    EXPECT_EQ(reply.body, "This operation is not implemented.") << c.method;
  }
  const Reply missing = Send("PUT", {{"path", "nowhere"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "The path is invalid.");
  // Covers the four refused calls and the path that names no entry: none of them may reach the
  // preload manager.
  EXPECT_TRUE(Preloads().empty());
  // Whatever follows the route is not looked at.
  EXPECT_EQ(Send("PUT", {{"path", "B"}}, "/pin/anything").status, 200);
  EXPECT_EQ(Preloads(), std::vector<std::string>{"Pin " + Text(b_)});
}

TEST(PinStateTextTest, TextsReadBackIgnoringCaseAndAnythingElseIsNotPinned) {
  struct Case {
    std::string text;
    PinState state;
  };
  for (const Case& c : std::vector<Case>{{"NotPinned", PinState::NotPinned},
                                         {"Pinning", PinState::Pinning},
                                         {"pinned", PinState::Pinned},
                                         {"FAILED", PinState::Failed},
                                         {"Unknown", PinState::NotPinned},
                                         {"", PinState::NotPinned},
                                         {"Pinned ", PinState::NotPinned}}) {
    EXPECT_EQ(PinStateFromString(c.text), c.state) << c.text;
  }
  EXPECT_EQ(PinStateToString(PinState::Failed), "Failed");
  EXPECT_EQ(PinStateToString(static_cast<PinState>(9)), "Unknown");
}

TEST(FsEntryStateJsonTest, EveryFieldRoundTripsAndAMissingMemberFails) {
  // The fields are the pin state as a number, then dirty, remote upload, virtual and external.
  // Together the rows take the pin states 0 to 3 and the upload states none, in progress and
  // stuck.
  const std::vector<FsEntryStateRecord> cases = {
      {0, false, FsEntryState::kNoRemoteUpload, false, false},
      {2, true, FsEntryState::kRemoteUploadInProgress, true, false},
      {3, false, FsEntryState::kRemoteUploadStuck, false, true},
      {1, true, FsEntryState::kNoRemoteUpload, true, true},
  };
  for (const FsEntryStateRecord& state : cases) {
    EXPECT_EQ(FsEntryStateFromJson(FsEntryStateToJson(state)), state) << FsEntryStateToJson(state);
  }
  const Poco::JSON::Object::Ptr written = ParseObject(FsEntryStateToJson(cases[1]));
  EXPECT_EQ(written->getValue<std::string>("PinState"), "Pinned");
  EXPECT_EQ(written->getValue<std::string>("IsDirty"), "yes");
  EXPECT_EQ(written->getValue<std::string>("RemoteUpload"), "yes");
  EXPECT_EQ(written->getValue<std::string>("IsExternalFile"), "no");
  // Only "yes" itself is true.
  const FsEntryStateRecord read = FsEntryStateFromJson(
      R"({"PinState": "failed", "IsDirty": "Yes", "RemoteUpload": "stuck", "IsVirtual": "yes", "IsExternalFile": "1"})");
  // The pin state is read ignoring case, so "failed" becomes 3, while the flags are compared
  // exactly: "Yes" and "1" both give false.
  EXPECT_EQ(read, (FsEntryStateRecord{3, false, FsEntryState::kRemoteUploadStuck, true, false}));
  const std::string thrown = [] {
    try {
      // The text leaves out IsExternalFile. A missing member must raise an error and not pass for
      // "no".
      FsEntryStateFromJson(R"({"PinState": "Pinned", "IsDirty": "no", "RemoteUpload": "no", "IsVirtual": "no"})");
    } catch (const Poco::Exception& e) {
      return e.displayText();
    }
    return std::string("nothing thrown");
  }();
  EXPECT_NE(thrown.find("Can not convert empty value"), std::string::npos) << thrown;
}

}  // namespace
