// Costs of the stored-setting vocabulary of the configuration manager: the
// keys and ranges built for every read and write, and the protection of a
// value with the common configuration key.
#include <string>

#include <benchmark/benchmark.h>

#include "ConfigManager/CommonConfigKeyHelper.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "Crypto/AESCipher.h"

namespace {

using Encryption = Config::SettingDefinition::Encryption;

void BM_MakeSettingKey(benchmark::State& state) {
  const std::string target = "DataCache";
  const std::string name = "MaxCacheSize";
  for (auto _ : state) {
    Tuple key = Config::ConfigKeyValueHelper::MakeSettingKey(Encryption::None, 0, target, name);
    benchmark::DoNotOptimize(key.Data());
  }
}
BENCHMARK(BM_MakeSettingKey);

void BM_TargetRange(benchmark::State& state) {
  for (auto _ : state) {
    MutableBufferPair range = Config::ConfigKeyValueHelper::TargetRange(Encryption::Common, 0, "DataCache");
    benchmark::DoNotOptimize(range.first.Data());
  }
}
BENCHMARK(BM_TargetRange);

void BM_ReadSettingKey(benchmark::State& state) {
  const Tuple key = Config::ConfigKeyValueHelper::MakeSettingKey(Encryption::None, 0, "DataCache", "Size");
  for (auto _ : state) {
    benchmark::DoNotOptimize(Config::ConfigKeyValueHelper::GetTarget(key));
    benchmark::DoNotOptimize(Config::ConfigKeyValueHelper::GetName(key));
  }
}
BENCHMARK(BM_ReadSettingKey);

void BM_CommonKeyEncryptDecrypt(benchmark::State& state) {
  Config::CommonConfigKeyHelper helper;
  helper.SetCommonConfigKey(AESCipher::GenerateKey());
  const std::string plain(static_cast<size_t>(state.range(0)), 'v');
  for (auto _ : state) {
    std::string iv;
    const std::string cipher = helper.Encrypt(plain, &iv);
    benchmark::DoNotOptimize(helper.Decrypt(cipher, iv));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CommonKeyEncryptDecrypt)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
