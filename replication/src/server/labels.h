// The server's failure labels and report texts, in one table: an output
// contract that operators' log rules match (see common/labels.h). A failure
// is reported as "<label>: <cause>" and then "Error: <label>: <cause>".
// Constants only; thread-safe.
#pragma once

#include <string_view>

#include "common/labels.h"

namespace repl::server::labels {

// Start-up.
using repl::labels::kLoadAuthorities;
using repl::labels::kLoadKeyPair;
using repl::labels::kMetricsListen;
inline constexpr std::string_view kListen = "Listen";
inline constexpr std::string_view kServe = "Serve";
inline constexpr std::string_view kServingEnded = "serving ended";

// A request.
inline constexpr std::string_view kConfiguration = "ConfigFrom";
inline constexpr std::string_view kCheckPeer = "checkPeer";
inline constexpr std::string_view kQuery = "db.Query";
inline constexpr std::string_view kScan = "rows.Scan";
inline constexpr std::string_view kEncode = "json.buildJSON";
// A batch of items whose body doesn't read.
inline constexpr std::string_view kBatchBody = "batch.Unmarshal";
// A streamed list whose spool file couldn't be made, written or read.
inline constexpr std::string_view kSpool = "spool";

}  // namespace repl::server::labels
