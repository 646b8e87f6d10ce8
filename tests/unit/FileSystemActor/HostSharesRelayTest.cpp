// What the file-system actor's shares handler tells the host layer goes to
// it as the host layer's own calls: the path components before and after a
// share update as a tree change, then the shares the tree now presents with
// the path manager's flag. Without a host layer nothing is told.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FileSystem/Actor/ActorRelays.h"
#include "HostOSRecorder.h"

namespace {

TEST(HostSharesRelayTest, AShareUpdateReachesTheHostAsATreeChangeThenTheShares) {
  auto host = std::make_shared<host_test::HostOSRecorder>();
  HostSharesRelay relay(host);
  ShareAccessList shares(2);
  shares[0].rootId = FileId(7, 3);
  shares[1].rootId = FileId(8, 3);
  relay.OnSharedNamesChanged({"file", "Docs"}, {"Docs", "Moved", "file"});
  relay.OnSharesChanged(shares, true);
  relay.OnSharedNamesChanged({}, {});
  relay.OnSharesChanged({}, false);
  EXPECT_EQ(host->Calls(), (std::vector<std::string>{
                               "lists [file,Docs] [Docs,Moved,file]",
                               "shares [" + shares[0].rootId.ToString() + "," + shares[1].rootId.ToString() + "] on",
                               "lists [] []",
                               "shares [] off",
                           }));
}

TEST(HostSharesRelayTest, WithoutAHostLayerNothingIsTold) {
  HostSharesRelay relay(nullptr);
  EXPECT_NO_THROW(relay.OnSharedNamesChanged({"a"}, {"b"}));
  EXPECT_NO_THROW(relay.OnSharesChanged(ShareAccessList(1), true));
}

}  // namespace
