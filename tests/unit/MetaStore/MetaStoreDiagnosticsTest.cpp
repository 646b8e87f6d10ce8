// The diagnostic texts of the store: update sets with a number shared by
// the lines of one text, and the dump of the whole persistent key store.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "TempDir.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::Bytes;
using MetaStoreCommonTest::T;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

TEST(MetaStoreDiagnosticsTest, AnUpdateSetTextNumbersEveryLineAlike) {
  MetaStoreUpdates updates;
  updates.AddPut(BoxedKey(1, T("b")), BoxedValue(T("2")), BoxedValue(T("1")));
  updates.AddDelete(BoxedKey(1, T("a")));
  const std::string text = MetaStore::UpdatesToString(updates);
  ASSERT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 3u);
  const std::string id = lines[0].substr(0, lines[0].find(' ') + 1);
  ASSERT_EQ(id.rfind("ID[", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0], id + "MetaStoreUpdates(count=2)");
  EXPECT_EQ(lines[1],
            id + BoxedKey(1, T("a")).ToString() + " -> " + BoxedValue().ToString() + " / oldVal: Uninitialized");
  EXPECT_EQ(lines[2], id + BoxedKey(1, T("b")).ToString() + " -> " + BoxedValue(T("2")).ToString() +
                          " / oldVal: " + BoxedValue(T("1")).ToString());

  // The next text takes the next number.
  const uint64_t n = std::stoull(id.substr(3));
  EXPECT_EQ(MetaStore::UpdatesToString(MetaStoreUpdates()),
            "ID[" + std::to_string(n + 1) + "] MetaStoreUpdates(count=0)\n");
}

TEST(MetaStoreDiagnosticsTest, TheKeyStoreDumpListsEveryStoredEntryInKeyOrder) {
  TempDir dir;
  auto lmdb =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  lmdb->Open(dir.Path() / "meta", PersistentKeyStore::ResourcePolicy::Recreate);
  MetaStoreParams params;
  params.keyStore = lmdb;
  MetaStore store(params);
  EXPECT_EQ(store.KeyStoreToString(), "{\n}\n");

  const BoxedKey app(1, T("a"));
  const BoxedValue appValue(T("1"));
  const BoxedKey index(BoxedIndex::VerModTime, T("n"));
  const BoxedValue indexValue(T("t"));
  const std::string garbage("\xff\x07", 2);
  lmdb->Put(index.GetBoxedTuple().GetRange(), indexValue.GetBoxedTuple().GetRange());
  lmdb->Put(app.GetBoxedTuple().GetRange(), appValue.GetBoxedTuple().GetRange());
  // A malformed value is shown as such, not refused.
  const BoxedKey damaged(1, T("b"));
  lmdb->Put(damaged.GetBoxedTuple().GetRange(), Bytes(garbage).GetRange());
  EXPECT_EQ(store.KeyStoreToString(),
            "{\n" + BoxedKeyValue(BoxedKey(app), BoxedValue(appValue)).ToString() + "\n" +
                BoxedKeyValue(BoxedKey(damaged), BoxedValue::FromTuple(Bytes(garbage))).ToString() + "\n" +
                BoxedKeyValue(BoxedKey(index), BoxedValue(indexValue)).ToString() + "\n}\n");
}
