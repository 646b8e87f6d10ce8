#include "KeyStore/Common/DefaultKeyComparator.h"

std::string DefaultKeyComparator::GetName() const { return "DefaultKeyComparator"; }
