// A kind's inserts as rows of PostgreSQL's binary COPY form, for inserting a
// batch at the target's bulk speed: "COPY table (columns) FROM STDIN (FORMAT
// binary)" with each value the bytes that the text its insert sends reads as
// in its column. Only where that is plain: the insert is a list of values
// into columns (":column", or "decode(:column, 'base64')" into bytea), and
// each column is of a type whose binary form is written here from the
// field's value (uuid, text, timestamp, timestamptz, boolean, integer,
// bigint, bytea). A record with a value outside the forms read plainly (a
// uuid not of 36 characters, a time outside the plain forms of key_bytes.h,
// a text holding a NUL byte, an integer out of the column's range, base64
// that isn't canonical) gets no row: its batch goes as inserts.
//
// Immutable once made; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/database.h"
#include "common/kind.h"

namespace repl::client {

class CopyRows {
 public:
  // The kind's rows on the database's columns as `db` reports their types;
  // nothing where the insert or a column isn't plain, or the database
  // couldn't say.
  static std::optional<CopyRows> forKind(Kind kind, Database& db);

  // The COPY statement.
  const std::string& statement() const { return statement_; }

  // The data's header and trailer around the rows.
  static void begin(std::string& data);
  static void end(std::string& data);
  // Appends the record's row (the record of the kind); false, with nothing
  // appended, where a value isn't read plainly.
  bool append(const AnyRecord& record, std::string& data) const;

  enum class Encoding { kUuid, kText, kTime, kTimeWithZone, kBoolean, kInt4, kInt8, kBase64 };

 private:
  struct Column {
    std::size_t field;  // its index in the kind's fields
    Encoding encoding;
  };
  CopyRows(std::string statement, std::vector<Column> columns)
      : statement_(std::move(statement)), columns_(std::move(columns)) {}

  std::string statement_;
  std::vector<Column> columns_;
};

}  // namespace repl::client
