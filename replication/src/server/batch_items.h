// A batched item request of one kind: the request body (a JSON array of the
// kind's list records) read into each record's item path, the batch
// statement's parameters made from the records' item parameters, and the
// answer made from the statement's rows: for each record, in order, exactly
// the body of the kind's item route for that record.
// Stateless free functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/database.h"
#include "common/error.h"
#include "common/records.h"

namespace repl::server {

// Why a body was refused, and the status it is answered with: 400 for a body
// that isn't an array of 1.. records, 413 for more than kBatchMaxRecords.
struct BatchRefusal {
  unsigned status;
  Error error;
};

// Each record's decoded item path, as the item route would be asked for it
// (the kind's item route, then the item-path fields joined by "/", in
// canonical form as a redirect would make it). Members beyond the item-path
// fields are ignored.
std::variant<std::vector<std::string>, BatchRefusal> readBatchBody(std::size_t kind,
                                                                   std::string_view body);

// The batch statement's parameters from every record's item parameters: the
// i-th is the array, in the database's text form, of every record's i-th.
std::vector<TextParam> batchParameters(const std::vector<std::vector<TextParam>>& records);

// The answer to `records` records from the batch statement's rows: "[e1,...]"
// where each element is built as buildJSON builds an item answer from the
// rows of that record. Elements stop once the answer holds `answerBound`
// bytes (at least one is always there). A row that can't be read raises
// under "rows.Scan"; the encoder's error is returned.
Result<std::string> buildBatchJSON(const QueryResult& rows, const AnyRecord& kind,
                                   std::size_t records, std::size_t answerBound);

}  // namespace repl::server
