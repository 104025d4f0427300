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
#include <vector>

#include "common/database.h"
#include "common/kind.h"
#include "common/status.h"

namespace repl::server {

// Each record's decoded item path, as the item route would be asked for it
// (the kind's item route, then the item-path fields joined by "/", in
// canonical form as a redirect would make it). Members beyond the item-path
// fields are ignored. A body that isn't an array of 1.. records fails with
// kBadRequest, one of more than kBatchMaxRecords with kTooLarge.
StatusOr<std::vector<std::string>> readBatchBody(Kind kind, std::string_view body);

// The batch statement's parameters from every record's item parameters: the
// i-th is the array, in the database's text form, of every record's i-th.
std::vector<TextParam> batchParameters(const std::vector<std::vector<TextParam>>& records);

// The answer to `records` records from the batch statement's rows: "[e1,...]"
// where each element is built as buildJSON builds an item answer from the
// rows of that record, and fails as it fails. Elements stop once the answer
// holds `answerBound` bytes (at least one is always there).
StatusOr<std::string> buildBatchJSON(const QueryResult& rows, Kind kind, std::size_t records,
                                     std::size_t answerBound);

}  // namespace repl::server
