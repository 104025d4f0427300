#include "server/extensions.h"

#include <fmt/format.h>

namespace repl::server {

std::string discoveryDocument() {
  return fmt::format(R"({{"protocol":2,"extensions":["batch-items","incremental-lists"],)"
                     R"("batchItems":{{"maxRecords":{},"maxBodyBytes":{}}},)"
                     R"("incrementalLists":{{"encodings":["zstd","gzip"]}}}})",
                     kBatchMaxRecords, kBatchMaxBodyBytes);
}

}  // namespace repl::server
