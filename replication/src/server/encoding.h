// Result encoding: the rows of a request's query become records of the
// request's kind, filled by column name (a column goes to the field whose
// column name equals it), and then the JSON text of the answer: an array for a
// list route, one object for an item route. Both are written by the one
// element encoder, the streamed list's answer a part at a time.
// A row that can't be read (a NULL, a value that doesn't convert, a column
// without a field) fails the answer under "rows.Scan"; the encoder's own error
// (a time outside the years 0-9999) under "json.buildJSON". The error's text
// begins with its label; the caller reports and raises it, or not.
// Free functions are stateless and thread-safe; an encoder is its owner's.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/database.h"
#include "common/json_writer.h"
#include "common/kind.h"
#include "common/status.h"

namespace repl::server {

// How a list statement's values are asked for, chosen from its description
// (see Database::describe) or from a result: in binary when every column's
// type has a binary form read here (a uuid or text for a text field, a time
// without zone for a time field), else as text. The encoders read such
// values as they would read their text, a time outside the years 0001-9999
// through its text form.
Database::Values listValues(const QueryResult& description, Kind kind);
// Whether rows whose values came in binary read exactly as their text forms
// would: every column as listValues chooses binary, and every time within
// the years 0001-9999. Otherwise the statement is to be run again for text.
bool readableInBinary(const QueryResult& rows, Kind kind);
// The same for the first `columns` columns only.
bool readableInBinary(const QueryResult& rows, Kind kind, int columns);

// The elements of a list answer, written a result at a time as a list's rows
// arrive in parts: append() adds the elements of each part's rows (a comma
// before each but the list's first). A row that can't be read fails append();
// after the encoder's first error nothing more is added, but later rows are
// still read, so that an unreadable row fails the list under "rows.Scan"
// wherever it is; finish() then gives the encoder's error.
class ListElementEncoder {
 public:
  explicit ListElementEncoder(Kind kind);

  Status append(const QueryResult& rows, std::string& out);
  Status finish() const { return encoderError_; }

 private:
  AnyRecord record_;  // every row is read into it, and written from it
  bool first_ = true;
  Status encoderError_;
};

// Every row as a record of `kind`, as a JSON array ("[]" when no row came).
StatusOr<std::string> buildListJSON(const QueryResult& rows, Kind kind);

// One record of `kind`, filled by every row in turn (so the last row's
// values win), as a JSON object; the empty record when no row came.
StatusOr<std::string> buildJSON(const QueryResult& rows, Kind kind);

// buildJSON over the rows [begin, end) of `rows`, of which only the first
// `columns` columns are read (a batch's rows carry their record's ordinal
// after the item columns).
struct RowSpan {
  int begin = 0;
  int end = 0;
  int columns = 0;
};
StatusOr<std::string> buildJSON(const QueryResult& rows, Kind kind, RowSpan span);
// The same, written in pieces as it is made.
Status writeItemJson(const QueryResult& rows, Kind kind, RowSpan span, JsonPieces& out);

// An item answer's record, written in pieces: filled by every row read in
// turn (the last row's values win, and a row that can't be read fails it
// wherever it is), then written as buildJSON writes it. A text value of
// kLargeValue bytes or more, and every bytea value (written in the
// database's base64 form, as encode(..., 'base64') writes it), stays in its
// row and is written from there in pieces: a large record is never copied
// whole, and the rows read must live until write().
class ItemEncoder {
 public:
  static constexpr std::size_t kLargeValue = std::size_t{1} << 20;

  explicit ItemEncoder(Kind kind);
  ~ItemEncoder();
  ItemEncoder(const ItemEncoder&) = delete;
  ItemEncoder& operator=(const ItemEncoder&) = delete;

  // Reads row `row` of `rows`, its first `columns` columns. Fails under
  // "rows.Scan".
  Status read(const QueryResult& rows, int row, int columns);
  // Writes the record read so far (the empty record when no row was), and
  // starts again with the empty record. Fails under "json.buildJSON".
  Status write(JsonPieces& out);

 private:
  struct Large;
  const Kind kind_;
  AnyRecord record_;
  std::unique_ptr<Large> large_;
};

}  // namespace repl::server
