// The refusals of setting values. Each carries the target and name of the
// refused setting and a dotted error key that the local REST API reports to
// its caller ("Setting.Validation.Generic", ".NegativeValue",
// ".NonNumericValue").
//
// The classes of the same names in Common/Exceptions.h carry no fields; these
// derive from the common SettingValidationFailedException, so a handler that
// catches that (or InvalidArgumentException) also catches all three. Inside
// namespace Config the unqualified names mean these classes.
#pragma once

#include <string>
#include <utility>

#include "Common/Exceptions.h"

namespace Config {

class SettingValidationFailedException : public ::SettingValidationFailedException {
 public:
  SettingValidationFailedException(std::string settingTarget, std::string settingName,
                                   const std::string& message, std::string settingErrorKey)
      : ::SettingValidationFailedException(message),
        target(std::move(settingTarget)),
        name(std::move(settingName)),
        errorKey(std::move(settingErrorKey)) {}

  std::string target;
  std::string name;
  std::string errorKey;
};

/// "Invalid value! Negative values are not supported."
class SettingNegativeValueException : public SettingValidationFailedException {
 public:
  SettingNegativeValueException(std::string settingTarget, std::string settingName)
      : SettingValidationFailedException(std::move(settingTarget), std::move(settingName),
                                         "Invalid value! Negative values are not supported.",
                                         "Setting.Validation.NegativeValue") {}
};

/// "Invalid value! Numeric conversion failed for '<value>'."
class SettingNonNumericValueException : public SettingValidationFailedException {
 public:
  SettingNonNumericValueException(std::string settingTarget, std::string settingName,
                                  const std::string& value)
      : SettingValidationFailedException(
            std::move(settingTarget), std::move(settingName),
            "Invalid value! Numeric conversion failed for '" + value + "'.",
            "Setting.Validation.NonNumericValue") {}
};

}  // namespace Config
