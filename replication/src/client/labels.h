// The client's failure labels and report texts, in one table. They are an
// output contract: operators' log rules match these texts, so a change here
// is a change of what the client reports. A failure is reported as
// "Error: <label>: <cause>"; the per-kind texts ("Syncing wikis...") are in
// common/records.h. Constants only; thread-safe.
#pragma once

#include <string_view>

namespace repl::client::labels {

// Start-up.
inline constexpr std::string_view kLoadKeyPair = "LoadX509KeyPair";
inline constexpr std::string_view kLoadAuthorities = "loadCACert";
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
