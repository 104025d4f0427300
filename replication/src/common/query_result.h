// The rows of a finished libpq statement, and the forms statement parameters
// take on their way to it. QueryResult owns its PGresult (RAII); plain values,
// used by one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace repl {

struct PGresultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};

// The rows of a finished statement, read by column name or number.
class QueryResult {
 public:
  explicit QueryResult(PGresult* result) : result_(result) {}

  int rowCount() const { return PQntuples(result_.get()); }
  int columnCount() const { return PQnfields(result_.get()); }
  std::string_view columnName(int column) const { return PQfname(result_.get(), column); }
  bool isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  // Whether the column's values came in the type's binary form, and its type.
  bool isBinary(int column) const { return PQfformat(result_.get(), column) == 1; }
  Oid columnType(int column) const { return PQftype(result_.get(), column); }
  std::string_view value(int row, int column) const {
    return {PQgetvalue(result_.get(), row, column),
            static_cast<size_t>(PQgetlength(result_.get(), row, column))};
  }
  // Rows affected by an INSERT.
  std::string_view commandTuples() const { return PQcmdTuples(result_.get()); }
  PGresult* get() const { return result_.get(); }

 private:
  std::unique_ptr<PGresult, PGresultClear> result_;
};

// A statement parameter in text form; nothing stands for NULL.
using TextParam = std::optional<std::string>;

// A statement with the values of its positional parameters. A parameter
// whose index `binary` holds goes as its bytes (libpq's binary format: for a
// bytea, the bytes themselves); every other one as text.
struct BoundStatement {
  std::string_view text;
  std::vector<TextParam> params;
  std::vector<std::size_t> binary = {};
};

// The values of a bound statement as libpq takes them: pointers, lengths
// and formats (the latter two only when some value is binary). They live as
// long as the statement's params are neither changed nor destroyed.
struct BoundValues {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  const int* lengthsOrNull() const { return formats.empty() ? nullptr : lengths.data(); }
  const int* formatsOrNull() const { return formats.empty() ? nullptr : formats.data(); }
};
BoundValues boundValues(const BoundStatement& statement);

// The parameters as libpq takes them: a pointer to each text, null for NULL.
// The pointers live as long as `params` is neither changed nor destroyed.
std::vector<const char*> parameterValues(const std::vector<TextParam>& params);

// libpq's message without its trailing line end.
std::string trimmedMessage(const char* message);

}  // namespace repl
