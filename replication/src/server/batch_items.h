// A batched item request of one kind: the request body (a JSON array of the
// kind's list records) read into each record's item path, the batch
// statement's parameters made from the records' item parameters, and the
// answer made from the statement's rows: for each record, in order, exactly
// the body of the kind's item route for that record.
// Stateless free functions; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/database.h"
#include "common/kind.h"
#include "common/status.h"
#include "server/answer_body.h"
#include "server/connection_pool.h"
#include "server/encoding.h"

namespace boost::json {
class value;
}

namespace repl::server {

// Each record's decoded item path, as the item route would be asked for it
// (the kind's item route, then the item-path fields joined by "/"), but not
// made canonical: a field "." or ".." stays itself. Members beyond the item-path
// fields are ignored. A body that isn't an array of 1.. records fails with
// kBadRequest, one of more than kBatchMaxRecords with kTooLarge.
StatusOr<std::vector<std::string>> readBatchBody(Kind kind, std::string_view body);
// One record's item path, as readBatchBody reads each; `index` names it in
// the failure.
StatusOr<std::string> batchItemPath(Kind kind, const boost::json::value& record, std::size_t index);

// The batch statement's parameters from every record's item parameters: the
// i-th is the array, in the database's text form, of every record's i-th.
std::vector<TextParam> batchParameters(const std::vector<std::vector<TextParam>>& records);

// The answer to `records` records written as the batch statement's rows
// arrive, one result of one row at a time (the item's columns, then the
// number of rows of its record, then the record's ordinal): "[e1,...]" where
// each element is, byte for byte, the item route's answer for that record
// (see ItemEncoder), written as soon as the record's last row is read. It stops wanting rows
// (take() is false) once the answer holds `answerBound` bytes, so the rows of the records past that
// are never read or held; and at the first row that can't be read, or whose record can't be
// encoded, which then fails it.
class BatchAnswerWriter {
 public:
  // With `elementEnds`, the answer's length (out.written()) after each
  // element is added to it.
  BatchAnswerWriter(Kind kind, std::size_t records, std::size_t answerBound, AnswerBody& out,
                    std::vector<std::size_t>* elementEnds = nullptr);

  // Takes the next row; false once no more are wanted.
  bool take(QueryResult row);
  // Whether the first row came in binary with values that don't read as
  // their text would (see readableInBinary): the statement is to be run
  // again for text.
  bool wantsText() const { return wantsText_; }
  // Writes the rest (the records after the last row read, at their empty
  // record) and the array's end; the first failure.
  Status finish();

 private:
  // Writes the elements of the records before `ordinal`; false once the
  // answer holds its bound or an element failed.
  bool writeUpTo(std::size_t ordinal);

  const Kind kind_;
  const std::size_t records_;
  const std::size_t answerBound_;
  AnswerBody& out_;
  std::vector<std::size_t>* const elementEnds_;
  ItemEncoder encoder_;
  std::optional<QueryResult> held_;  // the last row read, which the encoder may name
  std::size_t current_ = 1;          // the record being read
  std::size_t readOfCurrent_ = 0;    // its rows read
  std::size_t written_ = 0;          // elements written
  bool full_ = false;
  bool wantsText_ = false;
  Status failure_;
};

// The batch statement of `kind` run on `db` for `params` (batchParameters of
// `records` records), its rows written as they come by a BatchAnswerWriter
// into a body `newBody` makes (and into a second one when the values, asked
// for in binary, don't read as their text would and are asked for again as
// text). `ran` is the statement's failure, `written` the writer's. Where the
// lease's transaction is open, `inTransaction` runs it there and in text:
// the statement then never moves to another connection, nor is asked twice.
struct BatchRun {
  std::shared_ptr<AnswerBody> body;
  Status ran;
  Status written;
};
BatchRun runBatch(ConnectionPool::Lease& db, Kind kind, const std::vector<TextParam>& params,
                  std::size_t records, std::size_t answerBound,
                  const std::function<std::shared_ptr<AnswerBody>()>& newBody,
                  bool inTransaction = false, std::vector<std::size_t>* elementEnds = nullptr);

}  // namespace repl::server
