/*
 * Overloads in the header end here on failure; the report precedes the raise, which doesn't
 * return.
 */
#include "server/report_and_raise.h"

#include "common/syslog.h"

namespace repl::server {

void reportAndRaise(const Status& status) {
  if (status.ok()) return;
  reportToSyslog(kSyslogTag, Severity::kError, status.error().text);
  raiseFailure(status.error().text, status.error().code);
}

}  // namespace repl::server
