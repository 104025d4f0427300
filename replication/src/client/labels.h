// The client's failure labels and report texts, in one table: an output
// contract that operators' log rules match (see common/labels.h). A failure
// is reported as "Error: <label>: <cause>". Constants only; thread-safe.
#pragma once

#include <string_view>

#include "common/labels.h"

namespace repl::client::labels {

// Start-up.
using repl::labels::kLoadAuthorities;
using repl::labels::kLoadKeyPair;
using repl::labels::kMetricsListen;
inline constexpr std::string_view kNoCertificatePool = "loadCACert: cannot make a certificate pool";
inline constexpr std::string_view kTransport = "Transport";
inline constexpr std::string_view kTicker = "NewTicker";

// A list.
inline constexpr std::string_view kListRequest = "syncItems Get";
inline constexpr std::string_view kListRead = "syncItems ReadAll";
inline constexpr std::string_view kListDecode = "syncItems Unmarshal";

// An item.
inline constexpr std::string_view kItemRequest = "syncItems GetFull";
inline constexpr std::string_view kItemRead = "syncWikis ReadFullBody";
inline constexpr std::string_view kItemDecode = "fullItem Unmarshal";
inline constexpr std::string_view kTimeUnreadable = "Unable to parse time";

// The target database.
inline constexpr std::string_view kLookup = "Queryx";
inline constexpr std::string_view kInsert = "execInsert";

// Reports of a record the target lacks: "Item <kind> : <record> did not
// exist, syncing..." and "Saving item <record>".
inline constexpr std::string_view kItemMissingStart = "Item ";
inline constexpr std::string_view kItemMissingBetween = " : ";
inline constexpr std::string_view kItemMissingEnd = " did not exist, syncing...";
inline constexpr std::string_view kSavingItem = "Saving item ";

}  // namespace repl::client::labels
