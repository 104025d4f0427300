// Undoes the content coding of an answer's body as it arrives (gzip: one
// member; zstd: one frame), and says whether the coded stream ended
// properly: a body whose transfer ended but whose coded stream didn't is cut
// short, as a body that breaks off is. Data after the stream's end, or data
// that isn't of the coding, is an error.
//
// Used by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/status.h"

namespace repl::client {

class ContentDecoder {
 public:
  using Output = std::function<void(std::string_view)>;

  // The decoder of a Content-Encoding value ("gzip", "zstd", either case);
  // an error for a coding it doesn't know.
  static StatusOr<std::unique_ptr<ContentDecoder>> forCoding(std::string_view coding);
  virtual ~ContentDecoder() = default;

  // Decodes the next part of the body, handing the text to `out` as it comes.
  virtual Status decode(std::string_view part, const Output& out) = 0;
  // Whether the coded stream has ended.
  virtual bool ended() const = 0;
};

}  // namespace repl::client
