// The server's failure labels and report texts, in one table. They are an
// output contract: operators' log rules match these texts, so a change here
// is a change of what the server reports. A failure is reported as
// "<label>: <cause>" and then "Error: <label>: <cause>"; the labels of an
// unreadable time in an item path are in common/records.h. Constants only;
// thread-safe.
#pragma once

#include <string_view>

namespace repl::server::labels {

// Start-up.
inline constexpr std::string_view kLoadKeyPair = "LoadX509KeyPair";
inline constexpr std::string_view kLoadAuthorities = "loadCACert";
inline constexpr std::string_view kListen = "Listen";
inline constexpr std::string_view kServe = "Serve";
inline constexpr std::string_view kServingEnded = "serving ended";

// A request.
inline constexpr std::string_view kConfiguration = "ConfigFrom";
inline constexpr std::string_view kCheckPeer = "checkPeer";
inline constexpr std::string_view kQuery = "db.Query";
inline constexpr std::string_view kScan = "rows.Scan";
inline constexpr std::string_view kEncode = "json.buildJSON";

}  // namespace repl::server::labels
