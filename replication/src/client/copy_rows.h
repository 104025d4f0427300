// A kind's inserts as rows of PostgreSQL's binary COPY form, for inserting a
// batch at the target's bulk speed: "COPY table (columns) FROM STDIN (FORMAT
// binary)" with each value the bytes that the text its bound insert sends
// reads as in its column. Only where that is plain: the insert is a list of
// values into columns (":column", or "decode(:column, 'base64')" into bytea),
// and each column is of a type whose binary form is written here from the
// parameter's text (uuid, text, timestamp, timestamptz, boolean, integer,
// bigint, bytea), or is bytea and takes a binary value (the kind's bytes
// insert: the bytes go as they are). An insert with a value outside the forms read plainly (a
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
  // nothing where the insert or a column isn't plain. The error is the
  // database's when it couldn't say.
  static StatusOr<std::optional<CopyRows>> forKind(Kind kind, Database& db);

  // The COPY statement.
  const std::string& statement() const { return statement_; }

  // The data's header and trailer around the rows.
  static void begin(std::string& data);
  static void end(std::string& data);
  // Appends the row of the kind's insert bound to a record (boundInsert);
  // false, with nothing appended, where a value isn't read plainly.
  bool append(const BoundStatement& insert, std::string& data) const;

  // kBase64: bytea from base64 text; kBytes: bytea from a binary value.
  enum class Encoding {
    kUuid,
    kText,
    kTime,
    kTimeWithZone,
    kBoolean,
    kInt4,
    kInt8,
    kBase64,
    kBytes
  };

 private:
  // One of the kind's inserts (its text with positional parameters) and how
  // each of its parameters $1.. is written, in the COPY's column order.
  struct Insert {
    std::string text;
    std::vector<Encoding> columns;
  };
  CopyRows(std::string statement, std::vector<Insert> inserts)
      : statement_(std::move(statement)), inserts_(std::move(inserts)) {}

  std::string statement_;
  std::vector<Insert> inserts_;
};

}  // namespace repl::client
