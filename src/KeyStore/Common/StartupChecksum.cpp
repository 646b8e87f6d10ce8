#include "KeyStore/Common/StartupChecksum.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Utils/ChecksumRecord.h"

namespace {

// The first software version that always writes the checksum record: a
// record missing from data it created was lost, not never written.
constexpr ExecutableVersion::SemVer kChecksumRecordSince{1, 25, 0};

// The computed checksum, or zero after reporting a low-level error.
Digest CalculateOrReport(const StartupChecksumSource& source, const Logger& logger) {
  try {
    return source.calculate();
  } catch (const MetadataCorruptedException& e) {
    ReportLowLevelError(e, logger, source.onCorruption);
  } catch (const DataCorruptedException& e) {
    ReportLowLevelError(e, logger, source.onCorruption);
  }
  return Digest{};
}

// Computes the checksum and compares it with the recorded one.
Digest VerifyRecord(const StartupChecksumSource& source, const Digest& persisted, const char* exit,
                    const Logger& logger) {
  // A computation that fails counts as the zero checksum and is compared.
  const Digest actual = CalculateOrReport(source, logger);
  CompareWithRecord(persisted, actual, exit, logger, source.onCorruption);
  return actual;
}

}  // namespace

void CompareWithRecord(const Digest& persisted, const Digest& actual, const char* exit, const Logger& logger,
                       const CorruptionHandler& onCorruption) {
  if (actual == persisted) {
    ORVIK_LOG_NOTICE(logger, "Valid database checksum after " << exit << ": " << FormatDigest(actual));
    return;
  }
  ORVIK_LOG_ERROR(logger, "Mismatched database checksum after "
                              << exit << "! Persisted checksum: " << FormatDigest(persisted)
                              << ", actual checksum: " << FormatDigest(actual));
  onCorruption(KeyStoreCorruptionError::InvalidChecksum, "Mismatched database checksum detected!");
}

PersistedChecksum ReadPersistedChecksum(const ConstTuple* value, const Logger& logger) {
  PersistedChecksum result;
  if (value == nullptr) {
    ORVIK_LOG_WARNING(logger, "No checksum found in the database!");
    result.state = PersistedChecksumState::Missing;
    return result;
  }
  const ChecksumRecord record = ReadChecksumRecord(*value, logger);
  result.checksum = record.checksum;
  switch (record.state) {
    case ChecksumRecord::State::Valid:
      result.state = PersistedChecksumState::Valid;
      break;
    case ChecksumRecord::State::Dirty:
      result.state = PersistedChecksumState::Dirty;
      break;
    case ChecksumRecord::State::Invalid:
      result.state = PersistedChecksumState::Corrupted;
      break;
  }
  return result;
}

void ReportLowLevelError(const std::exception& error, const Logger& logger, const CorruptionHandler& onCorruption) {
  ORVIK_LOG_ERROR(logger, GetExceptionMessage(error));
  onCorruption(KeyStoreCorruptionError::LowLevelError, "Detected inconsistent local file index.");
}

Digest ChooseStartupChecksum(const StartupChecksumSource& source, const Logger& logger) {
  if (source.emptyStore) {
    ORVIK_LOG_NOTICE(logger, "Starting with empty metadata.");
    return Digest{};
  }
  PersistedChecksum persisted;
  try {
    persisted = source.readRecord();
  } catch (const MetadataCorruptedException& e) {
    ReportLowLevelError(e, logger, source.onCorruption);
    return Digest{};
  } catch (const DataCorruptedException& e) {
    ReportLowLevelError(e, logger, source.onCorruption);
    return Digest{};
  }
  switch (persisted.state) {
    case PersistedChecksumState::Valid:
      if (!source.verifyCleanRecord) {
        return persisted.checksum;
      }
      return VerifyRecord(source, persisted.checksum, "graceful exit", logger);
    case PersistedChecksumState::Dirty:
      return VerifyRecord(source, persisted.checksum, "ungraceful exit", logger);
    case PersistedChecksumState::Corrupted:
      source.onCorruption(KeyStoreCorruptionError::CorruptedChecksumKey,
                          "Detected invalid checksum key-value pair!");
      break;
    case PersistedChecksumState::Missing:
      if (source.creatorVersion >= kChecksumRecordSince) {
        source.onCorruption(KeyStoreCorruptionError::MissingChecksum,
                            "Inconsistent local file index: missing metadata checksum.");
      }
      break;
  }
  return CalculateOrReport(source, logger);
}
