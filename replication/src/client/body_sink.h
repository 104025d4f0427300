// Where the body of an answer goes as it arrives, for a caller that works on
// it before it is whole (a list decoded while it downloads), instead of
// being collected as one text. write() is called from the transport's own
// thread, one part after another in order; abandoned() too, and when it says
// so the transport breaks the answer off (a read error) within about a
// second, data or not.
#pragma once

#include <cstddef>
#include <string_view>

namespace repl::client {

class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void write(std::string_view part) = 0;
  virtual bool abandoned() const { return false; }
  // The body's length as the answer announced it (Content-Length), told
  // before its first part when it was.
  virtual void announced(std::size_t /*length*/) {}
  // The value of the header GetOptions::sinkHeader names, told before the
  // body's first part when the answer carried it.
  virtual void header(std::string_view /*value*/) {}
};

}  // namespace repl::client
