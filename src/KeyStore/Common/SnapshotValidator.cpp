#include "KeyStore/Common/SnapshotValidator.h"

#include <boost/regex.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/Settings/Setting.h"
#include "KeyStore/Common/SnapshotSettings.h"

void SnapshotValidator::ApplySettings(const std::vector<Config::Setting>& settings) {
  if (const auto id = FindMigrationSnapshotId(settings)) {
    protectedSnapshotId_ = *id;
  }
  if (const auto enabled = FindSnapshotsEnabled(settings)) {
    snapshotsEnabled_ = *enabled;
  }
}

void SnapshotValidator::ValidateCreation(const std::string& label) const {
  if (!snapshotsEnabled_) {
    ORVIK_THROW(InvalidStateException("Snapshots are disabled"));
  }
  ValidateSnapshotLabel(label);
}

void SnapshotValidator::ValidateSnapshotLabel(const std::string& label) {
  // Compiled on first use, safely under concurrent first calls, and kept.
  static const boost::regex kLabel("([[:alnum:]\\-_ ()]){0,40}");
  if (!boost::regex_match(label, kLabel)) {
    ORVIK_THROW(
        InvalidArgumentException("Invalid snapshot label (allowed chars: a-z, A-Z, 0-9, '-_ ()', max size 40)."));
  }
}

void SnapshotValidator::ThrowDoesNotExist(uint32_t id) {
  ORVIK_THROW(SnapshotDoesNotExistException("Snapshot does not exist", id));
}

void SnapshotValidator::ThrowProtected(uint32_t id) {
  ORVIK_THROW(AuthorizationException("Snapshot is protected"), id);
}
