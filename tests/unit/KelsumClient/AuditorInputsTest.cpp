// The records the auditor of a kelsum is built from: which value of the
// client goes into which field, with and without the client's settings, and
// the hooks that may adjust them before the auditor exists.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Audit/Actors/Auditor.h"
#include "Audit/Actors/AuditorPipeline.h"
#include "Client/Kelsum/FileSystemSetUp.h"
#include "Common/Utils/Settings.h"

namespace {

/// 16 bytes whose text needs lower case and every hyphen.
const boost::uuids::uuid kUser{
    {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
// The text form groups the bytes 4-2-2-2-6, so these become 00112233-4455-6677-8899-aabbccddeeff.
// The first byte shows that leading zeros are kept, and since the id differs from kUser, swapping
// the two fails the test.
const boost::uuids::uuid kKelsum{
    {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

// Leaves `settings` and `mode` as AuditorInputs initialises them; a test that needs others changes
// its own copy.
AuditorInputs Inputs() {
  AuditorInputs inputs;
  inputs.nodeIndex = 42;
  inputs.hostName = "workstation";
  inputs.blockSize = 1048576;
  inputs.userId = kUser;
  inputs.userName = "ann";
  inputs.kelsumName = "projects";
  inputs.kelsumId = kKelsum;
  // Both hooks do nothing but are set, because BuildAuditor throws std::bad_function_call when
  // `auditorHook` is empty.
  inputs.auditorHook = [](AuditorParams*) {};
  inputs.pipelineHook = [](AuditorPipelineBuilderParams*) {};
  return inputs;
}

TEST(AuditorInputsTest, WithoutSettingsTheFieldsTakeTheClientsValuesAndTheDefaults) {
  const AuditorPipelineBuilderParams params = MakeAuditorPipelineParams(Inputs());
  EXPECT_FALSE(params.useInMemStore);
  EXPECT_EQ(params.rotationTime, 900000000u);
  EXPECT_EQ(params.statsPeriod, 900000000u);
  EXPECT_FALSE(params.logPrefixBuilder.has_value());
  // The node index lands in two places: here as the number 42, and in the enrichment record as the
  // text "42".
  EXPECT_EQ(params.nodeId, 42u);
  EXPECT_EQ(params.getterParam, 1048576u);
  EXPECT_FALSE(params.snapshotMount);
  EXPECT_EQ(params.absorbMode, 1);
  EXPECT_EQ(params.absorbPeriod, 300000u);
  EXPECT_EQ(params.bufferParams.mode, 1);
  EXPECT_EQ(params.bufferParams.capacity, 2000000u);
  EXPECT_EQ(params.bufferParams.flushPeriod, 5000u);
  EXPECT_EQ(params.enrichment.userId, "abcdef01-2345-6789-9abc-def012345678");
  EXPECT_EQ(params.enrichment.userName, "ann");
  EXPECT_EQ(params.enrichment.hostName, "workstation");
  // Inputs() names no operating system, so the test asks only that some name is filled in.
  EXPECT_FALSE(params.enrichment.osName.empty());
  EXPECT_EQ(params.enrichment.kelsum, "projects");
  EXPECT_EQ(params.enrichment.kelsumUuid, "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(params.enrichment.nodeId, "42");
}

TEST(AuditorInputsTest, TheSettingsChangeOnlyTheirFields) {
  BasicSettings settings;
  settings.Set("auditor.rotationTime", uint64_t{60000});
  settings.Set("auditor.useInMemStore", true);
  AuditorInputs inputs = Inputs();
  // The inputs hold a pointer, so `settings` must outlive them, and the value set further down is
  // seen without assigning it again.
  inputs.settings = &settings;
  const AuditorPipelineBuilderParams params = MakeAuditorPipelineParams(inputs);
  EXPECT_EQ(params.rotationTime, 60000u);
  // Shares its default with `rotationTime`, so this shows that setting one leaves the other alone.
  EXPECT_EQ(params.statsPeriod, 900000000u);
  EXPECT_TRUE(params.useInMemStore);

  // A text that is no number makes the call throw; it does not fall back to the default 900000000.
  settings.Set("auditor.rotationTime", std::string("soon"));
  EXPECT_THROW(MakeAuditorPipelineParams(inputs), Poco::SyntaxException);
}

TEST(AuditorInputsTest, OnlyTheSnapshotMountsAreReadOnly) {
  for (const uint8_t mode : {0, 1, 2, 3}) {
    // Without the cast, a uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(mode));
    AuditorInputs inputs = Inputs();
    inputs.mode = mode;
    EXPECT_EQ(MakeAuditorPipelineParams(inputs).snapshotMount, mode == 1 || mode == 2);
  }
}

TEST(AuditorInputsTest, TheHooksSeeTheRecordsBeforeTheAuditorIsBuiltAndAnEmptyOneFails) {
  AuditorInputs inputs = Inputs();
  // Both start at 0, so the values expected below also prove that each hook ran.
  uint64_t seenRotation = 0;
  int64_t seenTick = 0;
  inputs.pipelineHook = [&](AuditorPipelineBuilderParams* params) { seenRotation = params->rotationTime; };
  inputs.auditorHook = [&](AuditorParams* params) { seenTick = params->tickPeriod; };
  std::unique_ptr<Actor> auditor(BuildAuditor(inputs));
  EXPECT_NE(dynamic_cast<Auditor*>(auditor.get()), nullptr);
  EXPECT_EQ(seenRotation, 900000000u);
  EXPECT_EQ(seenTick, 5000);

  // The pipeline hook stays set, so the exception comes from the auditor's hook alone.
  inputs.auditorHook = nullptr;
  EXPECT_THROW(BuildAuditor(inputs), std::bad_function_call);
}

}  // namespace
