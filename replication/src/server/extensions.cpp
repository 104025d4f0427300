#include "server/extensions.h"

#include <fmt/format.h>

namespace repl::server {

std::string discoveryDocument() {
  return fmt::format(
      R"({{"protocol":2,"extensions":["batch-items"],"batchItems":{{"maxRecords":{},)"
      R"("maxBodyBytes":{}}}}})",
      kBatchMaxRecords, kBatchMaxBodyBytes);
}

}  // namespace repl::server
