// The identities of one kind's records that the target holds, read at once,
// so that listed records are found held or missing in memory rather than by
// a statement per run. Used only for a kind whose lookup compares each key
// column for equality with a uuid read through uuid_in or with a time, on
// columns of type uuid, timestamp or timestamptz: there the database's
// equality is that of the values' bytes.
//
// The key columns are copied out in binary, so each held value is the
// database's own. A listed key is turned into the bytes that the text the
// lookup would send reads as (from the record's values where they say the
// text exactly), and only when that text is in a form the database reads
// plainly: a uuid of 36 characters in either case, a time of a year from 0001
// to 9999 with a valid date, a time of day below 24:00:00, no fraction beyond
// microseconds and an offset below 15 hours (the database ignores the offset
// for a column without time zone). A run with any other key gets no answer, and
// the pass asks the database as before, which then fails where it fails.
//
// The answers are those of the moment the keys were read; the pass uses them
// only until its first insert into the kind, like other answers asked ahead.
//
// held() may be called from several threads at once; the keys are read on a
// thread of the object's own, which the destructor waits for. `store` must
// outlive the object and be used by nothing else meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/store.h"
#include "common/records.h"

namespace repl::client {

class TargetKeys {
 public:
  // Starts reading the keys of the kind at `kind` of AnyRecord; nothing when
  // its identity can't be compared in memory on this target (a text key, a
  // column of another type, or the database couldn't say).
  static std::unique_ptr<TargetKeys> start(PassStore& store, std::size_t kind);
  ~TargetKeys();
  TargetKeys(const TargetKeys&) = delete;
  TargetKeys& operator=(const TargetKeys&) = delete;

  // Whether the target held each of the records (all of the kind), once the
  // keys are read; nothing when reading them failed or a record's key is
  // outside the forms above.
  std::optional<std::vector<bool>> held(const std::vector<AnyRecord>& records);

  // How a key column's values are compared.
  enum class Form { kUuid, kTime, kTimeWithZone };

 private:
  TargetKeys(PassStore& store, std::string copyStatement, std::vector<Form> forms);
  void read(PassStore& store, const std::string& copyStatement);
  bool readCopied(std::string_view data);
  // Probes from `slot`, the key's first slot.
  bool contains(std::string_view key, std::size_t slot) const;

  const std::vector<Form> forms_;
  const std::size_t width_;  // bytes of one key
  std::mutex mutex_;
  std::condition_variable readDone_;
  bool done_ = false, usable_ = false;
  // Filled by the reading thread, read-only once done_.
  std::string rows_;             // the keys, width_ bytes each
  std::vector<uint32_t> slots_;  // open addressing over rows_: row + 1, 0 when free
  std::string partial_;          // copied data not yet making a whole field
  std::size_t copyStage_ = 0;    // where the copy's data stands (see readCopied)
  std::thread reader_;
};

// The bytes of a record's key columns, each as plainKeyBytes gives them for
// the text the record's lookup sends, without making that text where the
// value alone says it: a uuid field's text, a time. False where any of them
// is false. For tests and held().
bool recordKeyBytes(const std::vector<TargetKeys::Form>& forms, const AnyRecord& record,
                    std::string& key);

// The bytes of a uuid's text in the 36-character form, or of a time's text
// (what the lookup sends) as the database stores it for the form: microseconds
// since 2000-01-01, big-endian. False outside the plain forms. For tests.
bool plainKeyBytes(TargetKeys::Form form, std::string_view text, std::string& out);

}  // namespace repl::client
