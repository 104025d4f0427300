// The failure labels both programs report under, and the contract they are
// part of: operators' log rules match the labels and report texts, so a
// change to any of them is a change of what the programs report. Each
// program's own labels are in client/labels.h and server/labels.h; the
// per-kind texts ("Syncing wikis...", "Unable to parse page time") in
// common/records.h. Constants only; thread-safe.
#pragma once

#include <string_view>

namespace repl::labels {

// What a caught failure is reported as: "Error: <text>\n"; a failure that
// carries no text is "Error: unknown failure\n".
inline constexpr std::string_view kFailureReport = "Error: ";
inline constexpr std::string_view kUnknownFailure = "unknown failure";

// Start-up: the program's own key pair, and the authorities it trusts.
inline constexpr std::string_view kLoadKeyPair = "LoadX509KeyPair";
inline constexpr std::string_view kLoadAuthorities = "loadCACert";
// The metrics address that can't be listened on.
inline constexpr std::string_view kMetricsListen = "MetricsListen";

}  // namespace repl::labels
