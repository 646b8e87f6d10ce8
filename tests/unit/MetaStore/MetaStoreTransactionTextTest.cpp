// The diagnostic text of a transaction's plain updates: one number shared by
// every line of a text, counted apart from the update sets' texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "KeyStore/Common/KeyValueUpdate.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::T;

namespace {

uint64_t IdOf(const std::string& text) { return std::stoull(text.substr(3, text.find(']') - 3)); }

KeyValueUpdate Update(KeyStoreOperation operation, Tuple key, Tuple value) {
  KeyValueUpdate update;
  update.operation = operation;
  update.key = std::move(key);
  update.value = std::move(value);
  return update;
}

TEST(MetaStoreTransactionTextTest, EveryUpdateIsOneLineInTheGivenOrder) {
  const TransactionUpdates updates = {Update(KeyStoreOperation::Put, T("b", uint64_t{2}), T("x")),
                                      Update(KeyStoreOperation::Delete, T("a"), Tuple()),
                                      Update(KeyStoreOperation::Put, T("a"), T("y", uint64_t{7}))};
  const std::string text = MetaStore::TransactionUpdatesToString(updates);
  const std::string id = "ID[" + std::to_string(IdOf(text)) + "] ";
  EXPECT_EQ(text, id + "TransactionUpdates(count=3)\n" +                                         //
                      id + T("b", uint64_t{2}).ToString() + " -> " + T("x").ToString() + "\n" +  //
                      id + T("a").ToString() + " -> " + Tuple().ToString() + "\n" +              //
                      id + T("a").ToString() + " -> " + T("y", uint64_t{7}).ToString() + "\n");
}

TEST(MetaStoreTransactionTextTest, AnEmptyTransactionIsItsHeadLineOnly) {
  const std::string text = MetaStore::TransactionUpdatesToString({});
  EXPECT_EQ(text, "ID[" + std::to_string(IdOf(text)) + "] TransactionUpdates(count=0)\n");
}

TEST(MetaStoreTransactionTextTest, TransactionTextsAreNumberedApartFromUpdateSetTexts) {
  const uint64_t first = IdOf(MetaStore::TransactionUpdatesToString({}));
  // Update-set texts in between take nothing from the transactions' count.
  const uint64_t setFirst = IdOf(MetaStore::UpdatesToString(MetaStoreUpdates()));
  IdOf(MetaStore::UpdatesToString(MetaStoreUpdates()));
  EXPECT_EQ(IdOf(MetaStore::TransactionUpdatesToString({})), first + 1);
  EXPECT_EQ(IdOf(MetaStore::UpdatesToString(MetaStoreUpdates())), setFirst + 2);
}

}  // namespace
