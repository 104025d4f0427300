#include "common/statements.h"

#include <string>

namespace repl {

StatusOr<QueryResult> runStatement(Connection& connection, std::string_view statement,
                                   const std::vector<TextParam>& params) {
  if (Status error = connection.usable(); !error.ok()) return error.error();
  const std::vector<const char*> values = parameterValues(params);
  const std::string text(statement);
  return connection.finish(PQexecParams(connection.get(), text.c_str(),
                                        static_cast<int>(values.size()), /*paramTypes=*/nullptr,
                                        values.data(), /*paramLengths=*/nullptr,
                                        /*paramFormats=*/nullptr, /*resultFormat=*/0));
}

StatusOr<QueryResult> runPrepared(Connection& connection, std::string_view statement,
                                  const std::vector<TextParam>& params, ResultValues format) {
  StatusOr<std::string> name = connection.prepared(statement);
  if (!name) return name.error();
  const std::vector<const char*> values = parameterValues(params);
  return connection.finish(PQexecPrepared(
      connection.get(), name.value().c_str(), static_cast<int>(values.size()), values.data(),
      /*paramLengths=*/nullptr, /*paramFormats=*/nullptr,
      /*resultFormat=*/format == ResultValues::kBinary ? 1 : 0));
}

}  // namespace repl
