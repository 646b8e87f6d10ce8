// A chain as the kelsum client builds it below the file store: the
// compressor over the crypto store over the bottom stage, each an actor of a
// real actor system with worker threads, the stages taking their settings
// from a real configuration manager named "ClientConfigManager".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "BlockStore/Pipeline/Compressor/BlockCompressor.h"
#include "BlockStore/Pipeline/Compressor/CompressorSettings.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStore.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStoreSettings.h"
#include "ConfigManagerTestSupport.h"
#include "Crypto/IVGenerator.h"
#include "unit/BlockPipeline/PipelineTestSupport.h"

namespace PipelineTest {

inline Config::SettingDefinitionList PipelineDefinitions() {
  Config::SettingDefinitionList definitions = Config::GetCompressionSettings();
  const Config::SettingDefinitionList& crypto = Config::GetCryptoStoreSettings();
  definitions.insert(definitions.end(), crypto.begin(), crypto.end());
  return definitions;
}

class ChainFixture : public config_test::ManagerFixture {
 protected:
  ChainFixture() {
    BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize);
    ManagerSetup setup;
    setup.definitions = PipelineDefinitions();
    setup.withMetaStore = true;
    MakeManager(std::move(setup));
  }

  /// Local settings given before the stages start reach them at start.
  void Configure(const std::string& fullName, uint32_t value) { SetLocal({Config::Setting(fullName, value)}); }

  void BuildChain() {
    bottom_ = system_.CreateActorOf(system_.GetDispatcher(), "DataCache",
                                    [state = bottomState_] { return new BottomStage(state); });
    crypto_ = MakeCryptoStore("CryptoStore", std::make_shared<IVGenerator>(), bottom_);
    compressor_ = system_.CreateActorOf(system_.GetDispatcher(), "Compressor", [crypto = crypto_, bottom = bottom_] {
      return new BlockStore::BlockCompressor(crypto, bottom);
    });
  }

  ActorRef MakeCryptoStore(const std::string& name, std::shared_ptr<IVGenerator> generator, ActorRef below) {
    return system_.CreateActorOf(system_.GetDispatcher(), name, [generator, below] {
      return new BlockStore::CryptoStore(generator, below, below);
    });
  }

  void Put(const ActorRef& stage, BlockStore::PutRequest* request) {
    CallExternal(0, stage, &BlockStore::BlockStoreBase::Put, request);
  }
  std::vector<BlockStore::Block> Get(const ActorRef& stage, BlockStore::GetRequest* request) {
    return CallExternal(0, stage, &BlockStore::BlockStoreBase::Get, request);
  }

  std::shared_ptr<BottomState> bottomState_ = std::make_shared<BottomState>();
  ActorRef bottom_;
  ActorRef crypto_;
  ActorRef compressor_;
};

}  // namespace PipelineTest
