#include "client/target_keys.h"

#include <utility>

#include "client/binary_copy_reader.h"
#include "client/key_columns.h"
#include "common/failure.h"

namespace repl::client {

std::unique_ptr<TargetKeys> TargetKeys::start(PassStore& store, Kind kind,
                                              std::size_t maxKeyBytes) {
  const StatusOr<std::vector<std::string>>& parameterTypes = store.lookupTypes(kind);
  if (!parameterTypes) return nullptr;
  std::optional<KeyColumns> keys = keyColumns(kind, *parameterTypes);
  if (!keys) return nullptr;
  std::string columns;
  for (std::size_t i = 0; i < keys->names.size(); ++i) {
    columns += (i > 0 ? ", " : "") + keys->names[i];
  }
  const std::string select = "select " + columns + " from " + std::string(kindInfo(kind).table);
  StatusOr<std::vector<std::string>> types = store.database().columnTypes(select);
  if (!types || types.value() != keys->columnTypes) return nullptr;
  return std::unique_ptr<TargetKeys>(new TargetKeys(
      store, "COPY (" + select + " order by " + columns + ") TO STDOUT (FORMAT binary)",
      std::move(keys->forms), maxKeyBytes));
}

TargetKeys::TargetKeys(PassStore& store, std::string copyStatement, std::vector<Form> forms,
                       std::size_t maxKeyBytes)
    : forms_(std::move(forms)),
      width_([&] {
        // Reads the member forms_, as the parameter forms has already been moved from.
        std::size_t width = 0;
        for (Form form : forms_) width += keyWidth(form);
        return width;
      }()),
      maxKeyBytes_(maxKeyBytes) {
  // The thread keeps a reference to the store, which must outlive this object and serve no other
  // statement while the copy runs.
  reader_ = std::thread([this, &store, copy = std::move(copyStatement)] { read(store, copy); });
}

TargetKeys::~TargetKeys() { reader_.join(); }

void TargetKeys::turnTimesOver(std::string& key) const {
  std::size_t at = 0;
  for (Form form : forms_) {
    if (form != Form::kUuid) key[at] = static_cast<char>(key[at] ^ 0x80);
    at += keyWidth(form);
  }
}

void TargetKeys::read(PassStore& store, const std::string& copyStatement) {
  std::vector<std::size_t> widths;
  for (Form form : forms_) widths.push_back(keyWidth(form));
  BinaryCopyReader copied(std::move(widths));
  SortedKeys::Builder sorted(width_);
  bool given = true;  // every key so far in order and within the bound
  std::string key;
  // The reading thread's edge: whatever fails leaves the keys unusable.
  const Status failed = statusOf([&] {
    return store.database().copyOut(copyStatement, [&](std::string_view data) {
      if (!copied.read(data)) return false;
      const std::string& rows = copied.rows();
      for (std::size_t at = 0; given && at < rows.size(); at += width_) {
        key.assign(rows, at, width_);
        turnTimesOver(key);
        given = sorted.add(key) && sorted.bytes() <= maxKeyBytes_;
      }
      copied.rows().clear();
      return given;
    });
  });
  copied.releasePartial();
  const bool usable = failed.ok() && given && copied.complete();
  if (usable) keys_ = std::move(sorted).finish();
  {
    MutexLock lock(mutex_);
    done_ = true;
    usable_ = usable;
  }
  readDone_.notify_all();
}

std::optional<std::vector<bool>> TargetKeys::held(const std::vector<AnyRecord>& records) {
  {
    MutexLock lock(mutex_);
    while (!done_) lock.wait(readDone_);
    if (!usable_) return std::nullopt;
  }
  std::vector<bool> held(records.size(), false);
  std::string key;
  key.reserve(width_);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!recordKeyBytes(forms_, records[i], key)) return std::nullopt;
    turnTimesOver(key);
    held[i] = keys_.contains(key);
  }
  return held;
}

}  // namespace repl::client
