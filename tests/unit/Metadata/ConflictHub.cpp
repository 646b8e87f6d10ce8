/*
 * Starts a test hub serving one kelsum and forwards its port and CA PEM; the destructor is defined
 * here because the header only forward-declares the hub.
 */
#include "unit/Metadata/ConflictHub.h"

#include "TestHub.h"

namespace ConflictTest {

InProcessHub::InProcessHub(const boost::filesystem::path& state, const std::string& kelsum) {
  TestHub::HubOptions options;
  options.stateDirectory = state;
  options.kelsums = {kelsum};
  hub_ = std::make_unique<TestHub::Hub>(options);
}

InProcessHub::~InProcessHub() = default;

uint16_t InProcessHub::Port() const { return hub_->Port(); }

std::string InProcessHub::CaPem() const { return hub_->CaPem(); }

}  // namespace ConflictTest
