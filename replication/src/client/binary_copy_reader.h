// A reader of the data of a "COPY ... TO STDOUT (FORMAT binary)" of fixed-width
// columns, fed in pieces that need not end where rows or fields do. It keeps
// the bytes of each row whose fields are all set, one after another; a row
// with a NULL field is left out (a NULL key is equal to nothing).
//
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace repl::client {

class BinaryCopyReader {
 public:
  // The width in bytes of each column, in order.
  explicit BinaryCopyReader(std::vector<std::size_t> widths);

  // Takes in the next piece; false once the data isn't of the expected form
  // (another signature, count of fields or width, or data after the end).
  bool read(std::string_view data);
  // Whether the end of the data has been read.
  bool complete() const { return stage_ == Stage::kEnded; }
  // The rows kept so far, each the sum of the widths long.
  std::string& rows() { return rows_; }
  // Lets go of what was held of an unfinished field.
  void releasePartial();

 private:
  enum class Stage { kHeader, kRows, kEnded };

  const std::vector<std::size_t> widths_;
  std::string rows_;
  std::string partial_;  // data not yet making a whole row
  Stage stage_ = Stage::kHeader;
};

}  // namespace repl::client
