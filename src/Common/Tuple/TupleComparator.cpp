#include "Common/Tuple/TupleComparator.h"

#include "Common/Tuple/ConstTuple.h"

int TupleComparator::Compare(MemRange a, MemRange b) const { return ConstTuple::Compare(a, b, true); }

std::string TupleComparator::GetName() const { return "TupleComparator"; }

int TupleIComparator::Compare(MemRange a, MemRange b) const { return ConstTuple::Compare(a, b, false); }

std::string TupleIComparator::GetName() const { return "TupleIComparator"; }
