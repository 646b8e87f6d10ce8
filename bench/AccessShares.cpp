// The share merge of a user who belongs to 100 groups, over 10,000 access
// entries in a real client metadata store (LMDB), each value sealed for its
// principal's RSA key: the merge as the user session runs it (range reads,
// one RSA decryption per entry, the merge by directory). Beside it, in the
// same run and over the same 10,000 entries:
//   - the same merge when the same entries belong to the user and one group:
//     what the 99 further principals cost (one range read each);
//   - the merge alone over the entries already read and decrypted: what is
//     left when the store and the RSA key are taken away.
// Entries are spread over 5,001 directories, so most shares are reached
// twice (an odd count keeps every principal's directories distinct in both
// layouts). A few key pairs are shared among the principals: decrypting
// costs the same whichever pair a principal holds, and making 101 pairs
// would only slow the set-up. Everything is built before the timed region.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchMain.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/AccessManager.h"
#include "FileSystem/Auth/AuthIndexBuilder.h"

#include "MetadataTestSupport.h"

namespace {

constexpr int kEntries = 10000;
constexpr int kDirectories = 5001;
constexpr int kKeyPairs = 4;

Auth::PrincipalId Id(uint32_t number) {
  Auth::PrincipalId id{};
  for (size_t i = 0; i < 4; ++i) {
    id.data[i] = static_cast<uint8_t>(number >> (8 * i));
  }
  id.data[15] = 0xA5;
  return id;
}

// The session's crypto: principal i holds pair i % kKeyPairs.
class Cryptos final : public Auth::UserCryptoProvider {
 public:
  explicit Cryptos(const std::vector<std::shared_ptr<RSACryptoBase>>& pairs) : pairs_(pairs) {}
  Auth::PrincipalCryptoList GetPrincipalCryptos(const std::vector<Auth::PrincipalId>& ids) override {
    Auth::PrincipalCryptoList list;
    for (const Auth::PrincipalId& id : ids) {
      list.emplace_back(id, For(id));
    }
    return list;
  }
  std::shared_ptr<RSACryptoBase> GetRootUserCrypto(const Auth::PrincipalId& id) const override { return For(id); }

  std::shared_ptr<RSACryptoBase> For(const Auth::PrincipalId& id) const {
    return pairs_[static_cast<size_t>(id.data[0]) % pairs_.size()];
  }

 private:
  std::vector<std::shared_ptr<RSACryptoBase>> pairs_;
};

// A kelsum whose 10,000 entries belong to `principals` principals in turn.
struct Kelsum {
  Kelsum(int principals, Cryptos& cryptos) : manager(cryptos, store.Store()) {
    store.Store().RegisterIndex(Auth::AuthIndexBuilder::GetBuilderFunc());
    std::shared_ptr<TupleWriteBatch> batch = store.Store().CreateWriteBatch();
    for (int entry = 0; entry < kEntries; ++entry) {
      const Auth::PrincipalId principal = Id(static_cast<uint32_t>(entry % principals));
      ShareAccess share;
      share.rootId = FileId(static_cast<uint64_t>(100 + entry % kDirectories), 7);
      share.name = "Share " + std::to_string(entry % kDirectories);
      share.access.fwdKey = SecureString(std::string(32, static_cast<char>('a' + entry % 26)).c_str());
      share.access.bwdKey = SecureString(std::string(32, static_cast<char>('A' + entry % 26)).c_str());
      share.access.permissions = Permissions{Permission::Read};
      manager.PutAccessEntry(principal, share, batch);
      if (batch->GetSize() == 1000) {
        store.Store().Commit(batch);
        batch = store.Store().CreateWriteBatch();
      }
    }
    store.Store().Commit(batch);
    for (int i = 0; i < principals; ++i) {
      const Auth::PrincipalId principal = Id(static_cast<uint32_t>(i));
      refs.emplace_back(principal, cryptos.For(principal).get());
    }
  }

  MetadataTest::MetadataTestStore store{KelsumVersion::V11};
  Auth::AccessManager manager;
  Auth::PrincipalCryptoRefs refs;
};

// The entries of each principal as ListShares returned them, handed out
// again without the store or a key.
class DecryptedShares final : public Auth::PrincipalShareProvider {
 public:
  explicit DecryptedShares(const Kelsum& kelsum) {
    for (const auto& [principal, crypto] : kelsum.refs) {
      entries_[principal] = kelsum.manager.ListShares(principal, *crypto);
    }
  }
  std::vector<Auth::AccessEntry> ListShares(const Auth::PrincipalId& principal,
                                            const RSACryptoBase&) const override {
    return entries_.at(principal);
  }

 private:
  std::map<Auth::PrincipalId, std::vector<Auth::AccessEntry>> entries_;
};

struct Fixture {
  Fixture() {
    GetKelsumContext() = KelsumContext(KelsumVersion::V11);
    for (int i = 0; i < kKeyPairs; ++i) {
      pairs.push_back(CreateRSACryptoHelperWithNewKey(KelsumVersion::V11));
    }
    cryptos = std::make_unique<Cryptos>(pairs);
    hundredGroups = std::make_unique<Kelsum>(101, *cryptos);
    oneGroup = std::make_unique<Kelsum>(2, *cryptos);
    decrypted = std::make_unique<DecryptedShares>(*hundredGroups);
  }
  std::vector<std::shared_ptr<RSACryptoBase>> pairs;
  std::unique_ptr<Cryptos> cryptos;
  std::unique_ptr<Kelsum> hundredGroups;
  std::unique_ptr<Kelsum> oneGroup;
  std::unique_ptr<DecryptedShares> decrypted;
};

// Built at the first benchmark, closed by main while the logging the stores
// write to on closing still stands.
std::unique_ptr<Fixture>& FixtureSlot() {
  static std::unique_ptr<Fixture> fixture;
  return fixture;
}

Fixture* TheFixture() {
  if (!FixtureSlot()) {
    FixtureSlot() = std::make_unique<Fixture>();
  }
  return FixtureSlot().get();
}

// Every layout merges into the same shares; anything else is no comparison.
void Report(benchmark::State& state, const ShareAccessList& shares) {
  if (shares.size() != static_cast<size_t>(kDirectories)) {
    state.SkipWithError("the merge did not give one share per directory");
  }
  state.counters["shares"] = static_cast<double>(shares.size());
}

void BM_MergeShares_100Groups(benchmark::State& state) {
  const Kelsum& kelsum = *TheFixture()->hundredGroups;
  ShareAccessList shares;
  for (auto _ : state) {
    shares = Auth::MergePrincipalsAccess(kelsum.refs, kelsum.manager);
    benchmark::DoNotOptimize(shares.data());
  }
  Report(state, shares);
}

void BM_MergeShares_1Group(benchmark::State& state) {
  const Kelsum& kelsum = *TheFixture()->oneGroup;
  ShareAccessList shares;
  for (auto _ : state) {
    shares = Auth::MergePrincipalsAccess(kelsum.refs, kelsum.manager);
    benchmark::DoNotOptimize(shares.data());
  }
  Report(state, shares);
}

void BM_MergeOnly_100Groups_Decrypted(benchmark::State& state) {
  const Fixture& fixture = *TheFixture();
  ShareAccessList shares;
  for (auto _ : state) {
    shares = Auth::MergePrincipalsAccess(fixture.hundredGroups->refs, *fixture.decrypted);
    benchmark::DoNotOptimize(shares.data());
  }
  Report(state, shares);
}

}  // namespace

BENCHMARK(BM_MergeShares_100Groups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeShares_1Group)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeOnly_100Groups_Decrypted)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] {
    FixtureSlot().reset();
    GetKelsumContext() = KelsumContext();
  });
}
