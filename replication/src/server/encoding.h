// Result encoding: the rows of a request's query become records of the
// request's kind, filled by column name (a column goes to the field whose
// column name equals it), and then the JSON text of the answer: an array for a
// list route, one object for an item route.
// A row that can't be read (a NULL, a value that doesn't convert, a column
// without a field) is reported and raised under "rows.Scan"; the encoder's
// own error (a time outside the years 0-9999) is returned, for the caller to
// check under "json.buildJSON".
// Stateless free functions; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "common/database.h"
#include "common/error.h"
#include "common/records.h"

namespace repl::server {

// Whether rows whose values came in binary read exactly as their text forms
// would: every column is a uuid or text for a text field, or a time without
// zone of the years 0001-9999 for a time field. Otherwise the statement is to
// be run again for text.
bool readableInBinary(const QueryResult& rows, const AnyRecord& kind);
// The part of it that a statement's description (see Database::describe), or
// a result, answers by its columns alone: every column's type has a binary
// form read here. The encoders read such rows as they would read their text,
// a time outside the years 0001-9999 through its text form.
bool describedReadableInBinary(const QueryResult& description, const AnyRecord& kind);

// Every row as a record of the kind of `kind`, as a JSON array ("[]" when no
// row came).
Result<std::string> buildListJSON(const QueryResult& rows, const AnyRecord& kind);

// One record of the kind of `kind`, filled by every row in turn (so the last
// row's values win), as a JSON object; the empty record when no row came.
Result<std::string> buildJSON(const QueryResult& rows, const AnyRecord& kind);

// buildJSON over the rows [begin, end) of `rows`, of which only the first
// `columns` columns are read (a batch's rows carry their record's ordinal
// after the item columns).
struct RowSpan {
  int begin = 0;
  int end = 0;
  int columns = 0;
};
Result<std::string> buildJSON(const QueryResult& rows, const AnyRecord& kind, RowSpan span);

// The elements of a list answer, written a result at a time as a list's rows
// arrive in parts: append() adds the elements of each part's rows (a comma
// before each but the list's first), byte for byte as buildListJSON writes
// them. A row that can't be read is reported and raised under "rows.Scan";
// after the encoder's first error nothing more is added, but later rows are
// still read, so that an unreadable row fails the list under "rows.Scan" as
// it does the whole list's answer; encoderError() then holds the error.
class ListElementEncoder {
 public:
  explicit ListElementEncoder(std::size_t kind) : record_(emptyRecordOfKind(kind)) {}

  void append(const QueryResult& rows, std::string& out);
  const MaybeError& encoderError() const { return encoderError_; }

 private:
  AnyRecord record_;
  bool first_ = true;
  MaybeError encoderError_;
};

// The same answer as buildJSON when every row reads and the encoder succeeds;
// nothing otherwise, and nothing is reported.
std::optional<std::string> quietJSON(const QueryResult& rows, const AnyRecord& kind);

}  // namespace repl::server
