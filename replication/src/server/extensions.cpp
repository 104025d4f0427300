/*
 * Fills a fixed JSON template with the limit constants and the offered codings, so a changed
 * constant reaches clients without an edit here.
 */
#include "server/extensions.h"

#include <fmt/format.h>

#include "server/content_coding.h"
#include "server/pushed_items.h"

namespace repl::server {

std::string discoveryDocument() {
  std::string encodings;
  for (std::string_view coding : kOfferedCodings) {
    if (!encodings.empty()) encodings += ',';
    encodings += fmt::format("\"{}\"", coding);
  }
  // Doubled braces print as single ones; `encodings` is passed twice, once for each extension that
  // lists codings.
  return fmt::format(
      R"({{"protocol":2,"extensions":["batch-items","incremental-lists","pushed-items"],)"
      R"("batchItems":{{"maxRecords":{},"maxBodyBytes":{},"encodings":[{}]}},)"
      R"("incrementalLists":{{"encodings":[{}]}},)"
      R"("pushedItems":{{"maxRecords":{},"maxBytes":{}}}}})",
      kBatchMaxRecords, kBatchMaxBodyBytes, encodings, encodings, kPushedMaxRecords,
      kPushedMaxBytes);
}

}  // namespace repl::server
