// A list answer decoded as it arrives, each record published as soon as its
// text is complete, so that others (the lookups asked ahead) can work on the
// first records while the rest is still on its way. A record is kept as its
// element's text, which takes less than half the room of the decoded object;
// makeListedRecord makes it when it is needed.
//
// finish() gives what decodeListBody gives for the whole text: the whole
// text is checked as one JSON document by the same parser, and only then is
// the list (or the first element that is no record, or the text that is no
// list) judged. (Only the wording of a few syntax errors can differ: the
// parser words a bad surrogate escape after how much text it had.) Records
// published before finish() may belong to a list that fails, and their text
// may not even be JSON: whoever reads them early must only look, never act.
//
// Kept whole (the fourteen routes' lists), every record's text stays until
// the stream goes: the first WholeListLimits::memoryBytes of them in memory, the
// rest appended to an unnamed spool file (common/spool_file.h) that only this
// process can read, each after its length, and read back a run at a time
// (waitForRun); past the bound a record is published once the piece of the
// file it is in is written. A file that can't be made or written leaves the
// rest of the list unkept: the download is broken off and keepingFailure()
// says why. Released (the extension's lists, which are acted on as
// they arrive), the reader says which records it is done with (release()),
// their texts go, and the writer waits while too much text is published and
// not yet done with: the memory a list holds stays bounded however long it
// is, and the download waits for the reader. A reader that wants no more
// records (stopKeeping()) lets the rest of the text be checked only.
//
// Taken apart (a batch's answer, whose elements each become a record's own
// answer), nothing is published: every element's text is made its own string
// of exactly its size as it completes, and takeElements() hands them over
// after finish(); the answer's text is never held whole.
//
// write() and finish() come from one thread (the transport's); waitForRun(),
// end(), release(), stopKeeping() and abandon() may be called from any thread
// at any time.
#pragma once

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/body_sink.h"
#include "common/kind.h"
#include "common/spool_file.h"
#include "common/status.h"
#include "common/thread_annotations.h"

namespace repl::client {

// The texts of a run of published records, valid while it lives: views of
// the stream's blocks, or of the bytes read back for the run from its file.
struct RunTexts {
  std::vector<std::string_view> texts;
  std::unique_ptr<std::string> readBack;  // what the texts past the memory view
  // The file couldn't be read back: `texts` holds the records before.
  Status failure;
};

// A list kept whole: how much of its records' text stays in memory, and
// where the file for the rest is made (empty: temporaryDirectory()).
struct WholeListLimits {
  std::size_t memoryBytes = std::size_t{4} << 20;
  std::string directory;
};

class ListStream : public BodySink {
 public:
  enum class Keeping { kWhole, kReleased, kTakenApart };
  // Released: the writer waits while more than this many records, and more
  // than this many bytes of blocks, are held beyond those released. A run of
  // records asked about at once must stay below the former.
  static constexpr std::size_t kMaxUnreleasedRecords = 20000;
  static constexpr std::size_t kMaxUnreleasedBytes = std::size_t{4} << 20;

  explicit ListStream(Keeping keeping = Keeping::kWhole, WholeListLimits whole = {});
  ~ListStream() override;
  ListStream(const ListStream&) = delete;
  ListStream& operator=(const ListStream&) = delete;

  void write(std::string_view part) override;
  // The download is given up: the transport breaks it off.
  void abandon();
  bool abandoned() const override { return abandoned_; }
  // The records, or why the text is no list of records. Wakes every waiter.
  // The records' texts stay where they were published.
  Status finish();
  // Kept whole: why the records' texts couldn't all be kept (the spool file
  // couldn't be made or written), once the writer is done.
  Status keepingFailure() const;
  // Taken apart only, after finish(): the elements' texts (objects and nulls)
  // up to the first that is neither, in order.
  std::vector<std::string> takeElements() { return std::move(elements_); }

  // The texts of records `begin` to `begin + count` once they are published,
  // or of as many of them as there will be (fewer when the text ended or
  // failed, or end() was called, before them).
  RunTexts waitForRun(std::size_t begin, std::size_t count);
  // Whether waitForRun(begin, count) would answer at once.
  bool runPublished(std::size_t begin, std::size_t count) const;
  // No more records for the waiters: they get nothing from now on for a
  // record not yet published. finish() ends the stream too.
  void end();

  // The records below `index` are done with; waitForRun() must not ask for
  // them again. Released, their texts go; once finish() has been called,
  // releasing every record lets the last block go too. Kept whole, the texts
  // in memory go once finish() has been called and every one of them is
  // released; those in the file go with the stream.
  void release(std::size_t index);
  // Kept whole: no record is read again (no reader is left), so whatever
  // the stream keeps goes, its file too, once the writer is done.
  void discard();
  // Released only: no further record is kept or published, and the writer
  // never waits again; finish() still judges the whole text. Ends the stream.
  void stopKeeping();
  // Records published so far (released ones included).
  std::size_t publishedCount() const;

 private:
  struct Validator;
  void validate(std::string_view text);
  // Splits the text into elements; returns the length of `part` up to its
  // last structural character outside a string (0 when it has none).
  std::size_t scan(std::string_view part);
  void elementDone();
  void publish(std::string_view text);
  // Released: keeps the element's text in the shared blocks and publishes it.
  void keepReleased();
  // Kept whole: keeps the element's text in memory while the bound allows,
  // else for the file.
  void keepWhole();
  // Kept whole: writes the texts waiting for the file and publishes them.
  void writeSpilled();
  void failKeeping(Status failure);
  // Kept whole: where in the file spilled records `begin` to `end` (counted
  // from the first spilled) are, once published: the bytes from `offset`, of
  // which the first `skip` records are not wanted.
  struct FileRange {
    std::uint64_t offset = 0, length = 0;
    std::size_t skip = 0, count = 0;
  };
  FileRange spilledRange(std::size_t begin, std::size_t end) const REQUIRES(mutex_);
  // Released: waits while too much is held unreleased.
  void waitForRoom();

  std::unique_ptr<Validator> validator_;
  boost::system::error_code parseError_;
  bool anythingButBlanks_ = false;
  std::string held_;  // text not yet validated, after the last cut
  // Whether the next character of JSON text is within a string.
  struct JsonStringTracker {
    bool inString = false, escaped = false;
    // Takes the next character; true when it belongs to a string, its
    // quotes included.
    bool take(char c) {
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
        return true;
      }
      inString = c == '"';
      return inString;
    }
  };

  // The writer's own: touched by write() and finish() only, no lock.
  // The split of the text into the top-level array's elements.
  enum class Scan { kBeforeDocument, kBeforeElement, kInElement, kAfterElement, kDone, kRaw };
  Scan scan_ = Scan::kBeforeDocument;
  int depth_ = 0;
  JsonStringTracker elementText_;      // within the element under way
  JsonStringTracker outsideText_;      // elsewhere, since the last element ended
  std::string element_;                // the text of the element under way
  std::string raw_;                    // the whole text, when it is no array
  std::optional<Error> elementError_;  // the first element that is no record
  // The records' texts, in blocks that are never moved once written.
  std::deque<std::string> textBlocks_;
  // Kept whole: the bound, the text in memory, and past it the records
  // waiting for the file (each after its length), the file's offsets of
  // every kSpillChunk-th of them, and how many were spilled.
  const WholeListLimits whole_;
  std::size_t wholeBytes_ = 0;
  bool spilling_ = false;
  std::string spillPending_;
  std::vector<std::uint64_t> pendingChunks_;
  std::size_t spilledCount_ = 0;
  std::optional<SpoolFile> spillFile_;  // read by the waiters once published
  std::vector<std::string> elements_;   // taken apart: each element's own text

  const Keeping keeping_;

  // Shared between the writer and the waiters, under mutex_.
  mutable Mutex mutex_;
  std::condition_variable published_;
  std::condition_variable roomMade_;  // for the writer, when released
  // References stay valid as it grows. Released: the records from
  // released_ on.
  std::deque<std::string_view> records_ GUARDED_BY(mutex_);
  std::size_t publishedCount_ GUARDED_BY(mutex_) = 0;
  // Released: the blocks of texts not all released, each with the index
  // after its last record; the last block is the one being written.
  struct ReleasedBlock {
    std::string text;
    std::size_t endRecord = 0;
  };
  std::deque<ReleasedBlock> releasedBlocks_ GUARDED_BY(mutex_);
  std::size_t released_ GUARDED_BY(mutex_) = 0;
  std::size_t heldBytes_ GUARDED_BY(mutex_) = 0;  // the blocks' room
  bool keepingStopped_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  static constexpr std::size_t kNoneAwaited = static_cast<std::size_t>(-1);
  // The lowest record a waiter waits for.
  std::size_t firstAwaited_ GUARDED_BY(mutex_) = kNoneAwaited;
  bool ended_ GUARDED_BY(mutex_) = false;
  // Kept whole, past the bound: what is written of the file, and published.
  std::size_t memoryCount_ GUARDED_BY(mutex_) = 0;  // records in memory, the first ones
  std::vector<std::uint64_t> chunkOffsets_ GUARDED_BY(mutex_);
  std::uint64_t spilledBytes_ GUARDED_BY(mutex_) = 0;
  Status keepingFailure_ GUARDED_BY(mutex_);

  // Set from any thread, read by the transport's.
  std::atomic<bool> abandoned_ = false;
};

// The record of `kind` that a published text makes, as decodeListBody and
// decodeRecord would make it, in `record`, which keeps the room of its texts
// where it holds that kind already. Fails as decodeRecord fails, or, where the
// text is no JSON object or null (only a text published before finish()
// judged the list can be that), under "syncItems Unmarshal".
Status makeListedRecordInto(std::string_view text, Kind kind, AnyRecord& record);
// The same into a new record.
StatusOr<AnyRecord> makeListedRecord(std::string_view text, Kind kind);

}  // namespace repl::client
