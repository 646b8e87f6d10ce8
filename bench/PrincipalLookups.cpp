// bench-links: AuthV6 KeyStore
// Name lookups among 10,000 principals: the common principal manager over an
// in-memory copy of the principal records (what a client's principal cache
// keeps) against a raw LMDB range read of the same records in the same run,
// which decodes the same three fields of each value and compares them the same
// way (names and providers lower-cased, the type exactly). The name looked up
// is the last in key order, so both sides walk every record.
//
//   bench_PrincipalLookups
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Utils/Utf8.h"
#include "FileSystem/Auth/V6/CommonPrincipalManager.h"
#include "FileSystem/Auth/V6/KeyStorePrincipalStore.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"

namespace {

constexpr int kPrincipals = 10000;

using Auth::PrincipalType;
using bench_support::CheckLmdb;
using bench_support::RawLmdb;
using bench_support::ScratchDir;

boost::uuids::uuid IdOf(int n) {
  boost::uuids::uuid id{};
  for (size_t i = 0; i < 4; ++i) {
    id.data[i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  }
  id.data[15] = 0x5A;
  return id;
}

std::string NameOf(int n) { return "User-" + std::to_string(n); }

// The same principal records in both stores, made once per run outside the
// timed regions.
struct Principals {
  Principals() : raw(dir.Sub("raw"), true), store(helper, memory), manager(helper, 7, KelsumVersion::V6) {
    std::vector<Tuple> keys;
    std::vector<Tuple> values;
    for (int n = 0; n < kPrincipals; ++n) {
      Auth::V6::PrincipalCryptoData crypto;
      crypto.publicKey = std::string(400, 'p');
      crypto.privateKey = std::string(1700, 'k');
      crypto.envelope.descriptor = "config key";
      keys.push_back(helper->MakePrincipalKey(IdOf(n)));
      values.push_back(helper->MakePrincipalValue(
          NameOf(n), crypto, Tuple(), n % 10 == 0 ? PrincipalType::Group : PrincipalType::User, "orvik"));
    }
    auto batch = memory.CreateWriteBatch();
    RawLmdb::Pairs pairs;
    for (int n = 0; n < kPrincipals; ++n) {
      batch->Put(keys[n], values[n]);
      pairs.emplace_back(keys[n].GetRange(), values[n].GetRange());
    }
    memory.Commit(batch);
    raw.PutAll(pairs);
    manager.SetKeyStoreAdapter(&store);
    // The last user in key order.
    for (int n = kPrincipals - 1; n >= 0; --n) {
      if (n % 10 != 0) {
        wanted = {NameOf(n), "orvik", PrincipalType::User};
        break;
      }
    }
  }

  ScratchDir dir;
  RawLmdb raw;
  std::shared_ptr<Auth::V6::PrincipalKeyValueHelper> helper = std::make_shared<Auth::V6::PrincipalKeyValueHelper>();
  TupleMemKeyStore memory;
  Auth::V6::KeyStorePrincipalStore store;
  Auth::V6::CommonPrincipalManager manager;
  Auth::PrincipalKey wanted;
};

Principals& Shared() {
  static Principals* const principals = new Principals;
  return *principals;
}

void BM_FindPrincipalByName_Manager(benchmark::State& state) {
  Principals& principals = Shared();
  for (auto _ : state) {
    auto found = principals.manager.FindPrincipal(principals.wanted);
    if (!found->IsValid()) {
      state.SkipWithError("not found");
      return;
    }
    benchmark::DoNotOptimize(found->GetKey().Data());
  }
  state.SetItemsProcessed(state.iterations() * kPrincipals);
}
BENCHMARK(BM_FindPrincipalByName_Manager)->Unit(benchmark::kMicrosecond);

// The same walk over raw LMDB: one read transaction and cursor, the range of
// principal keys, and the same match of type, provider and name.
void BM_FindPrincipalByName_RawLmdb(benchmark::State& state) {
  Principals& principals = Shared();
  const TupleRange range = principals.helper->PrincipalKeyRangeKind1();
  const ConstTuple end(range.end.GetRange());
  const std::string name = Utf8ToLower(principals.wanted.name);
  const std::string provider = Utf8ToLower(principals.wanted.provider);
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    CheckLmdb(mdb_txn_begin(principals.raw.Env(), nullptr, MDB_RDONLY, &txn));
    MDB_cursor* cursor = nullptr;
    CheckLmdb(mdb_cursor_open(txn, principals.raw.Dbi(), &cursor));
    MDB_val key{range.start.Size(), const_cast<char*>(range.start.Data())};
    MDB_val value{};
    bool found = false;
    for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == 0 && !found;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
      const ConstTuple k(static_cast<const char*>(key.mv_data), key.mv_size);
      if (ConstTuple::Compare(k, end, true) > 0) {
        break;
      }
      const ConstTuple v(static_cast<const char*>(value.mv_data), value.mv_size);
      found = v.Get(0).GetUInt8() == static_cast<uint8_t>(PrincipalType::User) &&
              Utf8ToLower(v.Size() > 4 ? v.Get(4).TextAsString() : std::string()) == provider &&
              Utf8ToLower(v.Get(1).TextAsString()) == name;
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    if (!found) {
      state.SkipWithError("not found");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPrincipals);
}
BENCHMARK(BM_FindPrincipalByName_RawLmdb)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
