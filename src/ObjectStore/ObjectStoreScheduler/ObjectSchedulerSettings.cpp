/*
 * Defines the object-store scheduler's settings for two targets, the client and the server, and
 * reads the client's connection limits back from the configuration manager. Both tables come from
 * one builder, which fixes the names, defaults and ranges, while a variant record supplies what
 * differs, such as editability, categories and the handling of rates. Client rates pass through a
 * parser and a formatter that translate between readable text and a decimal byte count; the
 * server's table has neither. The reader at the end finds settings by name, so its strings must
 * stay equal to those in the builder.
 */
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"

#include <cstdint>
#include <limits>
#include <string>

#include <boost/lexical_cast.hpp>

#include "Actors/ActorCall.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "Common/Utils/DataSizeParser.h"
#include "Common/Utils/TextUtils.h"

namespace Config {

namespace {

using Effect = SettingDefinition::Effect;
using Edit = SettingDefinition::Edit;
using Encryption = SettingDefinition::Encryption;

// The largest 64-bit value stands for no limit and is the default of both rate settings, so an
// explicit rate of 2^64 - 1 cannot be told apart from it.
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
constexpr const char* kUnlimitedText = "unlimited";
constexpr const char* kRateType = "Integer. Supported units: KB, MB, GB, TB";

bool IsUInt64(const TupleElement& element) { return element.GetType() == TupleElementType::UInt64; }

// The type is tested first, so the value is read only from an element that holds a UInt64.
bool IsNonZeroUInt64(const TupleElement& element) { return IsUInt64(element) && element.GetUInt64() != 0; }

// Turns what a user enters into the stored form, a plain decimal string. The word for no limit is
// matched exactly, including case, and becomes "18446744073709551615"; any other text goes to the
// size parser in decimal mode, so units there are powers of 1000.
std::string ParseRate(const std::string& text, const std::string& /*source*/) {
  if (text == kUnlimitedText) {
    return std::to_string(kUnlimited);
  }
  return std::to_string(DataSizeParser::ParseInternal(text, DataSizeParser::Mode::Decimal));
}

// The reverse of ParseRate for display. The sentinel is compared as text before any conversion,
// otherwise it would be shown as a huge size. Other stored text must be a decimal number, or
// lexical_cast throws bad_lexical_cast.
std::string FormatRate(const std::string& stored) {
  if (stored == std::to_string(kUnlimited)) {
    return kUnlimitedText;
  }
  return FormatSizeWithUnit(boost::lexical_cast<uint64_t>(stored), /*decimal=*/true);
}

/// What differs between the client's and the hub's table.
struct Variant {
  // The two tables fill this record by position, so the order of the fields matters: exchanging
  // two neighbouring descriptions would still compile and put the wrong text on a setting.
  const char* target;
  Effect effect;
  Edit edit;
  uint8_t category;
  // Kept apart from the general category because the client lists RetryTimeout under 1 and its
  // other settings under 0; the server uses 2 for both.
  uint8_t retryTimeoutCategory;
  Encryption encryption;
  const char* downloadConnsDescription;
  const char* uploadConnsDescription;
  const char* downloadRateDescription;
  const char* uploadRateDescription;
  const char* rateType;
  // Shared by the download and upload rates. The client's check accepts any UInt64, zero included,
  // while the server's refuses zero.
  SettingValidator rateValidator;
  // Left empty, together with the formatter, for the server's table.
  SettingInputParser rateParser;
  SettingDisplayFormatter rateFormatter;
};

// Builds the complete list for one variant. The type of a default must agree with its validator
// and its readers: connection counts, timeouts and alerts are uint32_t with a UInt32Between check,
// whereas rates are uint64_t. A new setting added here appears in both tables.
SettingDefinitionList BuildTable(const Variant& v) {
  const uint8_t scope = SettingDefinition::kLocal | SettingDefinition::kGlobal;
  // Supplies the columns that are equal in every row of a table, so a row states only its own.
  // Parser and formatter default to empty, and only the two rate rows pass them.
  auto define = [&](const char* name, const TupleElement& defaultValue, uint8_t category,
                    const std::string& description, const std::string& typeDescription, SettingValidator validator,
                    SettingInputParser parser = {}, SettingDisplayFormatter formatter = {}) {
    return SettingDefinition(v.target, name, defaultValue, v.effect, v.edit, category, v.encryption, scope,
                             description, typeDescription, std::move(validator), std::move(parser),
                             std::move(formatter));
  };
  // These texts repeat the bounds given to UInt32Between in the rows below, so a changed range has
  // to be changed in both places.
  const char* kConnsType = "Integer between 1 and 1000";
  const char* kAlertType = "Integer between 1 and 60000";
  return SettingDefinitionList{
      define("MaxDownloadConns", TupleElement(uint32_t{64}), v.category, v.downloadConnsDescription, kConnsType,
             UInt32Between(1, 1000)),
      define("MaxUploadConns", TupleElement(uint32_t{64}), v.category, v.uploadConnsDescription, kConnsType,
             UInt32Between(1, 1000)),
      define("MaxDownloadRate", TupleElement(kUnlimited), v.category, v.downloadRateDescription, v.rateType,
             v.rateValidator, v.rateParser, v.rateFormatter),
      define("MaxUploadRate", TupleElement(kUnlimited), v.category, v.uploadRateDescription, v.rateType,
             v.rateValidator, v.rateParser, v.rateFormatter),
      define("RetryTimeout", TupleElement(uint32_t{60}), v.retryTimeoutCategory,
             "Maximum time in seconds to retry any failed object store request. Recommended "
             "timeout should be less than 'FileSystem.IoTimeout'. Use option with caution.",
             "Seconds - integer between 1 and 3600", UInt32Between(1, 3600)),
      define("GetLatencyLowAlert", TupleElement(uint32_t{2500}), v.category,
             "GET request latency low alert threshold in milliseconds.", kAlertType, UInt32Between(1, 60000)),
      define("GetLatencyMediumAlert", TupleElement(uint32_t{5000}), v.category,
             "GET request latency medium alert threshold in milliseconds.", kAlertType, UInt32Between(1, 60000)),
      define("GetLatencyHighAlert", TupleElement(uint32_t{10000}), v.category,
             "GET request latency high alert threshold in milliseconds.", kAlertType, UInt32Between(1, 60000)),
      define("PutLatencyLowAlert", TupleElement(uint32_t{5000}), v.category,
             "PUT request latency low alert threshold in milliseconds.", kAlertType, UInt32Between(1, 60000)),
      define("PutLatencyMediumAlert", TupleElement(uint32_t{10000}), v.category,
             "PUT request latency medium alert threshold in milliseconds.", kAlertType, UInt32Between(1, 60000)),
      define("PutLatencyHighAlert", TupleElement(uint32_t{15000}), v.category,
             "PUT request latency high alert threshold in milliseconds.", kAlertType, UInt32Between(1, 60000)),
  };
}

}  // namespace

const SettingDefinitionList& GetClientObjectStoreSettings() {
  // Built on the first call, which the language makes safe when threads race, and deliberately
  // never deleted: the returned reference stays valid even while other static objects are being
  // destroyed at exit.
  static const SettingDefinitionList* const settings = new SettingDefinitionList(
      BuildTable({"ObjectScheduler", Effect::Immediate, Edit::Yes, 0, 1, Encryption::Client,
                  "Maximum parallel download connections - object store to client.",
                  "Maximum parallel upload connections - client to object store.",
                  "Maximum download rate in bytes/s - object store to client. The default is unlimited.",
                  "Maximum upload rate in bytes/s - client to object store. The default is unlimited.", kRateType,
                  &IsUInt64, &ParseRate, &FormatRate}));
  return *settings;
}

// Has the same names, defaults and lifetime as the client's list, but under its own target, not
// editable, and with rates as plain numbers from 1 to 2^64 - 1.
const SettingDefinitionList& GetServerObjectStoreSettings() {
  // The upload limit is described as what it limits: upload connections.
  static const SettingDefinitionList* const settings = new SettingDefinitionList(
      BuildTable({"Server.ObjectScheduler",
                  Effect::Immediate,
                  Edit::No,
                  2,
                  2,
                  Encryption::Server,
                  "Maximum parallel download connections to the object store from the server.",
                  "Maximum parallel upload connections to the object store from the server.",
                  "Maximum download rate in bytes/s - object store to client. The default is unlimited "
                  "(2^64 - 1).",
                  "Maximum upload rate in bytes/s - client to object store. The default is unlimited "
                  "(2^64 - 1).",
                  "Integer between 1 and 2^64 - 1.",
                  &IsNonZeroUInt64,
                  {},
                  {}}));
  return *settings;
}

}  // namespace Config

// Asks the configuration manager for the client target only; the server's settings are not
// consulted. A limit missing from the answer keeps the value that a default-constructed
// ObjectStoreConcurrency gives it.
ObjectStoreConcurrency GetObjectStoreConcurrency(const ActorRef& configManager) {
  const Config::SettingList settings =
      CallExternal(0, configManager, &ConfigManagerBase::GetTargetSettings, std::string("ObjectScheduler"));
  ObjectStoreConcurrency concurrency;
  // Rates, timeouts and alerts in the same list are passed over. Should a name occur twice, the
  // later entry wins.
  for (const Config::Setting& setting : settings) {
    if (setting.name == "MaxDownloadConns") {
      // Reads the value as UInt32, matching the uint32_t default in the table.
      concurrency.maxDownloadConns = setting.GetUInt32();
    } else if (setting.name == "MaxUploadConns") {
      concurrency.maxUploadConns = setting.GetUInt32();
    }
  }
  return concurrency;
}
