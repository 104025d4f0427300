#include "server/extensions.h"

#include <fmt/format.h>

#include "server/content_coding.h"

namespace repl::server {

std::string discoveryDocument() {
  std::string encodings;
  for (std::string_view coding : kOfferedCodings) {
    if (!encodings.empty()) encodings += ',';
    encodings += fmt::format("\"{}\"", coding);
  }
  return fmt::format(R"({{"protocol":2,"extensions":["batch-items","incremental-lists"],)"
                     R"("batchItems":{{"maxRecords":{},"maxBodyBytes":{},"encodings":[{}]}},)"
                     R"("incrementalLists":{{"encodings":[{}]}}}})",
                     kBatchMaxRecords, kBatchMaxBodyBytes, encodings, encodings);
}

}  // namespace repl::server
