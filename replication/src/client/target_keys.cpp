#include "client/target_keys.h"

#include <utility>

#include "client/binary_copy_reader.h"
#include "client/key_columns.h"
#include "common/failure.h"

namespace repl::client {

std::unique_ptr<TargetKeys> TargetKeys::start(PassStore& store, Kind kind,
                                              std::size_t maxKeyBytes) {
  const StatusOr<std::vector<std::string>>& types = store.lookupTypes(kind);
  if (!types) return nullptr;
  std::optional<KeyColumns> keys = keyColumns(kind, *types);
  if (!keys) return nullptr;
  std::string select = "select ";
  for (std::size_t i = 0; i < keys->names.size(); ++i) {
    select += (i > 0 ? ", " : "") + keys->names[i];
  }
  select += " from " + std::string(kindInfo(kind).table);
  StatusOr<std::vector<std::string>> columns = store.database().columnTypes(select);
  if (!columns || columns.value() != keys->columnTypes) return nullptr;
  return std::unique_ptr<TargetKeys>(
      new TargetKeys(store, "COPY (" + select + ") TO STDOUT (FORMAT binary)",
                     std::move(keys->forms), maxKeyBytes));
}

TargetKeys::TargetKeys(PassStore& store, std::string copyStatement, std::vector<Form> forms,
                       std::size_t maxKeyBytes)
    : forms_(std::move(forms)),
      width_([&] {
        std::size_t width = 0;
        for (Form form : forms_) width += keyWidth(form);
        return width;
      }()),
      maxKeyBytes_(maxKeyBytes) {
  reader_ = std::thread([this, &store, copy = std::move(copyStatement)] { read(store, copy); });
}

TargetKeys::~TargetKeys() { reader_.join(); }

void TargetKeys::read(PassStore& store, const std::string& copyStatement) {
  std::vector<std::size_t> widths;
  for (Form form : forms_) widths.push_back(keyWidth(form));
  BinaryCopyReader copied(std::move(widths));
  bool outgrown = false;
  // The reading thread's edge: whatever fails leaves the keys unusable.
  const Status failed = statusOf([&] {
    return store.database().copyOut(copyStatement, [&](std::string_view data) {
      if (!copied.read(data)) return false;
      if (copied.rows().size() <= maxKeyBytes_) return true;
      outgrown = true;
      copied.rows().clear();
      copied.rows().shrink_to_fit();
      return false;
    });
  });
  copied.releasePartial();
  const bool usable = failed.ok() && !outgrown && copied.complete() &&
                      KeyTable::fits(copied.rows().size() / width_);
  if (usable) keys_ = KeyTable(std::move(copied.rows()), width_);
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
  // Every key and its first slot first, so that the probes can ask for the
  // memory of later keys ahead: a key's slot and its row lie far apart, and
  // almost every probe would otherwise wait for both.
  const std::size_t count = records.size();
  std::string keys;
  keys.reserve(count * width_);
  std::vector<std::size_t> firstSlots(count);
  std::string key;
  key.reserve(width_);
  for (std::size_t i = 0; i < count; ++i) {
    if (!recordKeyBytes(forms_, records[i], key)) return std::nullopt;
    keys.append(key);
    firstSlots[i] = keys_.firstSlot(key);
  }
  constexpr std::size_t kSlotsAhead = 16, kRowsAhead = 8;
  std::vector<bool> held(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kSlotsAhead < count) keys_.prefetchSlot(firstSlots[i + kSlotsAhead]);
    if (i + kRowsAhead < count) keys_.prefetchRowAt(firstSlots[i + kRowsAhead]);
    held[i] = keys_.contains(std::string_view(keys).substr(i * width_, width_), firstSlots[i]);
  }
  return held;
}

}  // namespace repl::client
