// Precompiled headers of the unit-test executables.
#pragma once

#include "Common/Pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
