// The one text form of a list inside a log line or an error message.
#pragma once

#include <ostream>

namespace Process {

// Writes "{ ", then the elements of `range` in order, each with its own
// stream output and separated by " | ", then " }". An empty range is "{  }".
// Paths stream quoted by their own output operator, strings byte for byte,
// so the same joiner serves a list of paths and a list of arguments.
template <class Range>
std::ostream& WriteBracedList(std::ostream& stream, const Range& range) {
  stream << "{ ";
  const char* separator = "";
  for (const auto& element : range) {
    stream << separator << element;
    separator = " | ";
  }
  return stream << " }";
}

}  // namespace Process
