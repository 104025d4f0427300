/*
 * Builds the message once, so the logged and raised texts match; logging comes first because
 * raising ends the call.
 */
#include "server/check_error.h"

#include "common/syslog.h"

namespace repl::server {

void checkError(const MaybeError& error, std::string_view label) {
  if (!error) return;
  std::string message = failureMessage(label, *error);
  reportToSyslog(kSyslogTag, Severity::kError, message);
  raiseFailure(std::move(message));
}

}  // namespace repl::server
