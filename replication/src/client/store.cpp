#include "client/store.h"

#include <variant>

#include "client/check_error.h"
#include "client/named_params.h"

namespace repl::client {

namespace {

template <class R>
Result<std::vector<TextParam>> lookupParams(const R& record) {
  std::vector<TextParam> params;
  for (std::string_view name : RecordTraits<R>::kExistsParams) {
    std::optional<FieldValue> value = getField(record, name);
    if (!value) return Error{"the record has no field " + std::string(name)};
    Result<std::string> text = parameterText(*value);
    if (!text) return text.error();
    params.emplace_back(std::move(text).value());
  }
  return params;
}

template <class R>
bool itemExistsOf(const R& record, const ServiceConfiguration& settings) {
  Database db = getDB(settings);
  std::vector<TextParam> params = checkError(lookupParams(record), "Queryx");
  QueryResult rows = checkError(db.query(RecordTraits<R>::kExistsQuery, params), "Queryx");
  return countRows(rows) >= 1;
}

template <class R>
void saveItemOf(const R& record, const ServiceConfiguration& settings) {
  Database db = getDB(settings);
  static const PositionalStatement statement =
      rewriteNamedParameters(RecordTraits<R>::kInsertStatement);
  std::vector<TextParam> params =
      checkError(bindNamedParameters(statement.names, record), "execInsert");
  checkError(db.query(statement.text, params), "execInsert");
}

}  // namespace

Database getDB(const ServiceConfiguration& settings) { return Database(settings); }

int64_t countRows(const QueryResult& rows) { return rows.rowCount(); }

bool itemExists(const AnyRecord& item, const ServiceConfiguration& settings) {
  return std::visit([&](const auto& r) { return itemExistsOf(r, settings); }, item);
}

void saveItem(const AnyRecord& item, const ServiceConfiguration& settings) {
  std::visit([&](const auto& r) { saveItemOf(r, settings); }, item);
}

}  // namespace repl::client
