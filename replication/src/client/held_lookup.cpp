#include "client/held_lookup.h"

#include <utility>

#include "client/key_columns.h"

namespace repl::client {
namespace {

class SetLookups : public HeldLookup {
 public:
  std::optional<std::vector<bool>> held(const std::vector<AnyRecord>& run,
                                        PassStore& connection) override {
    StatusOr<std::vector<bool>> held = itemsExist(run, connection);
    if (!held) return std::nullopt;
    return std::move(held).value();
  }
};

class CopiedKeys : public HeldLookup {
 public:
  // `otherwise` (or nothing) answers the runs the keys can't.
  CopiedKeys(std::unique_ptr<TargetKeys> keys, std::unique_ptr<HeldLookup> otherwise)
      : keys_(std::move(keys)), otherwise_(std::move(otherwise)) {}

  std::optional<std::vector<bool>> held(const std::vector<AnyRecord>& run,
                                        PassStore& connection) override {
    std::optional<std::vector<bool>> held = keys_->held(run);
    if (held || !otherwise_) return held;
    return otherwise_->held(run, connection);
  }

 private:
  std::unique_ptr<TargetKeys> keys_;
  std::unique_ptr<HeldLookup> otherwise_;
};

// Whether the kind's keys likely fit the budget once held: where their own
// bytes are at most half as many again (the set holds a fraction of them,
// sorted). A copy that outgrows it all the same is given up
// (TargetKeys::start).
bool keysLikelyFit(Kind kind, PassStore& connection, double budget) {
  const StatusOr<std::vector<std::string>>& types = connection.lookupTypes(kind);
  if (!types) return false;
  const std::optional<KeyColumns> columns = keyColumns(kind, *types);
  if (!columns) return false;
  double keyBytes = 0;
  for (KeyForm form : columns->forms) keyBytes += static_cast<double>(keyWidth(form));
  StatusOr<double> rows = estimatedRows(kind, connection);
  return rows && rows.value() * keyBytes <= 1.5 * budget;
}

}  // namespace

std::unique_ptr<HeldLookup> chooseHeldLookup(Kind kind, ListShape shape, PassStore& keysConnection,
                                             double keysBudget) {
  if (shape.readWholeFirst) {
    // Every record is looked up: the copy is tried whatever the estimate,
    // and given up for set lookups once it outgrows the budget.
    std::unique_ptr<TargetKeys> keys =
        TargetKeys::start(keysConnection, kind, static_cast<std::size_t>(keysBudget));
    if (!keys) return std::make_unique<SetLookups>();
    return std::make_unique<CopiedKeys>(std::move(keys), std::make_unique<SetLookups>());
  }
  // (A refused position, found out only once the list is in, leaves the full
  // list read instead to be looked up run by run.)
  if (shape.sincePosition || !keysLikelyFit(kind, keysConnection, keysBudget)) {
    return std::make_unique<SetLookups>();
  }
  std::unique_ptr<TargetKeys> keys =
      TargetKeys::start(keysConnection, kind, static_cast<std::size_t>(keysBudget));
  if (!keys) return std::make_unique<SetLookups>();
  return std::make_unique<CopiedKeys>(std::move(keys), std::make_unique<SetLookups>());
}

}  // namespace repl::client
