#include "client/held_lookup.h"

#include <utility>

#include "client/merged_keys.h"

namespace repl::client {
namespace {

class SetLookups : public HeldLookup {
 public:
  std::optional<std::vector<bool>> held(std::size_t, const std::vector<AnyRecord>& records,
                                        PassStore& connection) override {
    StatusOr<std::vector<bool>> held = itemsExist(records, connection);
    if (!held) return std::nullopt;
    return std::move(held).value();
  }
};

class CopiedKeys : public HeldLookup {
 public:
  // `otherwise` (or nothing) answers the runs the keys can't.
  CopiedKeys(std::unique_ptr<TargetKeys> keys, std::unique_ptr<HeldLookup> otherwise)
      : keys_(std::move(keys)), otherwise_(std::move(otherwise)) {}

  std::optional<std::vector<bool>> held(std::size_t run, const std::vector<AnyRecord>& records,
                                        PassStore& connection) override {
    std::optional<std::vector<bool>> held = keys_->held(records);
    if (held || !otherwise_) return held;
    return otherwise_->held(run, records, connection);
  }

 private:
  std::unique_ptr<TargetKeys> keys_;
  std::unique_ptr<HeldLookup> otherwise_;
};

// Whether the kind's keys, at most a uuid's 16 bytes per key column, likely
// fit the budget. A copy that outgrows it all the same is given up
// (TargetKeys::start).
bool keysLikelyFit(Kind kind, PassStore& connection, double budget) {
  StatusOr<double> rows = estimatedRows(kind, connection);
  const double keyBytes = 16.0 * static_cast<double>(kindInfo(kind).existsParamCount);
  return rows && rows.value() * keyBytes <= budget;
}

}  // namespace

std::unique_ptr<HeldLookup> chooseHeldLookup(Kind kind, ListShape shape, PassStore& keysConnection,
                                             double keysBudget) {
  if (shape.readWholeFirst) {
    std::unique_ptr<TargetKeys> keys = TargetKeys::start(keysConnection, kind);
    if (keys) return std::make_unique<CopiedKeys>(std::move(keys), nullptr);
    return std::make_unique<SetLookups>();
  }
  // (A refused position, found out only once the list is in, leaves the full
  // list read instead to be looked up run by run.)
  if (shape.sincePosition) return std::make_unique<SetLookups>();
  // Run by run, a full list of the extension in key order (from a server
  // that orders it) is merged with the target's keys: the target walks its
  // index once, and the client holds one chunk of keys. Its statements on
  // `keysConnection` come before the copy's thread takes it.
  std::unique_ptr<HeldLookup> runByRun =
      MergedKeys::start(kind, keysConnection, std::make_unique<SetLookups>());
  if (!runByRun) runByRun = std::make_unique<SetLookups>();
  if (!keysLikelyFit(kind, keysConnection, keysBudget)) return runByRun;
  std::unique_ptr<TargetKeys> keys =
      TargetKeys::start(keysConnection, kind, static_cast<std::size_t>(keysBudget));
  if (!keys) return runByRun;
  return std::make_unique<CopiedKeys>(std::move(keys), std::move(runByRun));
}

}  // namespace repl::client
