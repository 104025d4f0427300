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

StatusOr<QueryResult> runPreparedWithBinaryParams(Connection& connection,
                                                  std::string_view statement,
                                                  const std::vector<std::string>& params) {
  StatusOr<std::string> name = connection.prepared(statement);
  if (!name) return name.error();
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const std::string& param : params) {
    values.push_back(param.data());
    lengths.push_back(static_cast<int>(param.size()));
  }
  const std::vector<int> formats(params.size(), 1);
  return connection.finish(PQexecPrepared(connection.get(), name.value().c_str(),
                                          static_cast<int>(values.size()), values.data(),
                                          lengths.data(), formats.data(), /*resultFormat=*/0));
}

}  // namespace repl
