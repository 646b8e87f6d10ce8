#include "KeyStore/Common/TupleRange.h"

#include <ostream>
#include <sstream>

#include "Common/Tuple/ConstTuple.h"

std::string TupleRange::ToString() const {
  std::ostringstream text;
  text << "{" << ConstTuple(start.GetRange()) << ", " << ConstTuple(end.GetRange()) << "}";
  return text.str();
}

std::ostream& operator<<(std::ostream& stream, const TupleRange& range) { return stream << range.ToString(); }
