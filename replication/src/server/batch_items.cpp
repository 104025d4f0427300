#include "server/batch_items.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <utility>

#include "server/encoding.h"
#include "server/extensions.h"

namespace repl::server {
namespace {

Error malformed(std::string text) { return Error{std::move(text), ErrorCode::kBadRequest}; }

template <class R>
StatusOr<std::string> itemPathOfRecord(const boost::json::value& element, std::size_t index) {
  const boost::json::object* record = element.if_object();
  if (record == nullptr) return malformed(fmt::format("record {} is not an object", index));
  std::string path(RecordTraits<R>::kItemPathPrefix);
  bool first = true;
  for (std::string_view name : RecordTraits<R>::kItemPathFields) {
    const boost::json::value* member = record->if_contains(name);
    const boost::json::string* text = member != nullptr ? member->if_string() : nullptr;
    if (text == nullptr) {
      return malformed(
          fmt::format("record {}: member \"{}\" is missing or not a string", index, name));
    }
    if (!first) path.push_back('/');
    path.append(text->data(), text->size());
    first = false;
  }
  // Not made canonical: the keys are the record's own, so a user name "."
  // or ".." is that name here, where the item route's path would be cleaned
  // (and redirected) away from it.
  return path;
}

// One element of a text array literal: quoted, with '"' and '\' escaped. A
// parameter travels as a C string, so the item route's value ends at its
// first NUL byte; the element does too.
void appendArrayElement(std::string& literal, std::string_view value) {
  value = value.substr(0, value.find('\0'));
  literal.push_back('"');
  for (char c : value) {
    // The value a"b becomes "a\"b"; unescaped, its quote would end the element early.
    if (c == '"' || c == '\\') literal.push_back('\\');
    literal.push_back(c);
  }
  literal.push_back('"');
}

// A bigint of a batch row, as text or in binary: the record's ordinal in
// its last column (from 1), how many rows the record has in the one before.
std::size_t countOf(const QueryResult& rows, int row, int column) {
  std::string_view text = rows.value(row, column);
  std::size_t ordinal = 0;
  if (rows.isBinary(column)) {
    for (unsigned char byte : text) ordinal = (ordinal << 8) | byte;
    return ordinal;
  }
  std::from_chars(text.data(), text.data() + text.size(), ordinal);
  return ordinal;
}

}  // namespace

StatusOr<std::vector<std::string>> readBatchBody(Kind kind, std::string_view body) {
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(body, error);
  if (error) return malformed("invalid JSON: " + error.message());
  const boost::json::array* records = parsed.if_array();
  if (records == nullptr) return malformed("the body is not a JSON array");
  if (records->empty()) return malformed("the array holds no record");
  if (records->size() > kBatchMaxRecords) {
    return Error{
        fmt::format("{} records, more than the {} of a batch", records->size(), kBatchMaxRecords),
        ErrorCode::kTooLarge};
  }
  std::vector<std::string> paths;
  paths.reserve(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    StatusOr<std::string> path = batchItemPath(kind, (*records)[i], i);
    if (!path) return std::move(path).error();
    paths.push_back(std::move(path).value());
  }
  return paths;
}

StatusOr<std::string> batchItemPath(Kind kind, const boost::json::value& record,
                                    std::size_t index) {
  return visitKind(
      kind, [&]<class R>(std::type_identity<R>) { return itemPathOfRecord<R>(record, index); });
}

std::vector<TextParam> batchParameters(const std::vector<std::vector<TextParam>>& records) {
  std::vector<TextParam> arrays;
  if (records.empty()) return arrays;
  // The first record sets the number of positions, so the others need at least as many. Records
  // (a, null) and (b, c) give {"a","b"} and {NULL,"c"}.
  for (std::size_t position = 0; position < records.front().size(); ++position) {
    std::string literal = "{";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i > 0) literal.push_back(',');
      const TextParam& value = records[i][position];
      if (value) {
        appendArrayElement(literal, *value);
      } else {
        // Unquoted, this is the SQL null; a value with the text NULL is quoted and stays a string.
        literal += "NULL";
      }
    }
    literal.push_back('}');
    arrays.emplace_back(std::move(literal));
  }
  return arrays;
}

BatchAnswerWriter::BatchAnswerWriter(Kind kind, std::size_t records, std::size_t answerBound,
                                     AnswerBody& out, std::vector<std::size_t>* elementEnds)
    : kind_(kind),
      records_(records),
      answerBound_(answerBound),
      out_(out),
      elementEnds_(elementEnds),
      encoder_(kind) {
  out_.text().push_back('[');
}

bool BatchAnswerWriter::take(QueryResult row) {
  if (!failure_.ok() || full_ || wantsText_) return false;
  const int itemColumns = row.columnCount() - 2;
  if (!held_ && written_ == 0 && row.isBinary(0) && !readableInBinary(row, kind_, itemColumns)) {
    wantsText_ = true;
    return false;
  }
  const std::size_t ordinal = countOf(row, 0, itemColumns + 1);
  if (ordinal != current_) {
    if (!writeUpTo(ordinal)) return false;
    readOfCurrent_ = 0;
  }
  if (Status read = encoder_.read(row, 0, itemColumns); !read.ok()) {
    failure_ = std::move(read);
    return false;
  }
  // Every row sets every field: the record names nothing of a row before.
  held_ = std::move(row);
  // The record's last row: its element goes now, before the next row is
  // taken in, so that no more than one row is held.
  if (++readOfCurrent_ == countOf(*held_, 0, itemColumns)) return writeUpTo(ordinal + 1);
  return true;
}

bool BatchAnswerWriter::writeUpTo(std::size_t ordinal) {
  for (; current_ < ordinal && current_ <= records_; ++current_) {
    if (written_ > 0) out_.text().push_back(',');
    if (Status written = encoder_.write(out_.pieces()); !written.ok()) {
      failure_ = std::move(written);
      return false;
    }
    held_.reset();
    ++written_;
    if (elementEnds_ != nullptr) elementEnds_->push_back(out_.written());
    if (out_.written() >= answerBound_) {
      full_ = true;
      return false;
    }
  }
  current_ = ordinal;
  readOfCurrent_ = 0;
  return true;
}

Status BatchAnswerWriter::finish() {
  if (!failure_.ok()) return failure_;
  if (!full_) (void)writeUpTo(records_ + 1);
  if (!failure_.ok()) return failure_;
  out_.text().push_back(']');
  return out_.finish();
}

BatchRun runBatch(ConnectionPool::Lease& db, Kind kind, const std::vector<TextParam>& params,
                  std::size_t records, std::size_t answerBound,
                  const std::function<std::shared_ptr<AnswerBody>()>& newBody, bool inTransaction,
                  std::vector<std::size_t>* elementEnds) {
  // The rows are taken one at a time and written as they come, until the
  // answer holds its bound: the rest are never read, so a batch of large
  // records costs the bound, not all its rows.
  Database::Values values = kindInfo(kind).itemValuesInBinary && !inTransaction
                                ? Database::Values::kBinary
                                : Database::Values::kText;
  const std::string_view statement = kindInfo(kind).batchItemQuery;
  for (;;) {
    BatchRun run{newBody(), {}, {}};
    if (elementEnds != nullptr) elementEnds->clear();
    BatchAnswerWriter writer(kind, records, answerBound, *run.body, elementEnds);
    auto take = [&](QueryResult row) { return writer.take(std::move(row)); };
    if (inTransaction) {
      run.ran = db.database().queryPreparedByRow(statement, params, values, [&](QueryResult row) {
        db.note(row);
        return take(std::move(row));
      });
    } else {
      run.ran = db.queryByRow(statement, params, values, take);
    }
    if (writer.wantsText()) {
      values = Database::Values::kText;
      continue;
    }
    if (run.ran.ok()) run.written = writer.finish();
    return run;
  }
}

}  // namespace repl::server
