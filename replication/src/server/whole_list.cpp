#include "server/whole_list.h"

#include "server/encoding.h"
#include "server/labels.h"
#include "server/list_cursor.h"
#include "server/report_and_raise.h"

namespace repl::server {

void writeWholeListOrRaise(ConnectionPool::Lease& db, Kind kind, AnswerBody& body) {
  ReadOnlyTransaction transaction(db);
  // Values in binary whenever the columns' types read exactly as their text
  // would: the database sends them at a fraction of the cost of their text.
  const std::string_view statement = kindInfo(kind).listQuery;
  const QueryResult description = reportAndRaise(db.database().describe(statement), labels::kQuery);
  const Database::Values values = listValues(description, kind);
  ListCursor cursor(db, statement, {});
  ListElementEncoder encoder(kind);
  JsonPieces& out = body.pieces();
  out.text().push_back('[');
  // After an unreadable row the rest are fetched unread: a later failure of
  // the statement is the list's.
  Status unreadable;
  while (!cursor.ended()) {
    const QueryResult rows = cursor.next(values);
    if (!unreadable.ok()) continue;
    unreadable = encoder.append(rows, out.text());
    out.written();
  }
  transaction.commit();
  reportAndRaise(unreadable);
  reportAndRaise(encoder.finish());
  out.text().push_back(']');
}

}  // namespace repl::server
