/*
 * Builds the message once for both log and exception, and logs first, since raising leaves the
 * function.
 */
#include "server/report_and_raise.h"

#include "common/syslog.h"

namespace repl::server {

void reportAndRaise(const MaybeError& error, std::string_view label) {
  if (!error) return;
  const std::string message = failureMessage(label, *error);
  reportToSyslog(kSyslogTag, Severity::kError, message);
  raiseFailure(message, error->code);
}

}  // namespace repl::server
