#include "client/list_stream.h"

#include <algorithm>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <cstdint>
#include <cstring>
#include <utility>

#include "client/big_endian.h"
#include "client/decode.h"
#include "client/labels.h"

namespace repl::client {
namespace {

// Room for the texts of a few thousand records at a time.
constexpr std::size_t kTextBlock = std::size_t{1} << 20;
// Kept whole past the memory bound: the texts are written to the file in
// pieces of about this much (each record published once its piece is
// written), and the offset of every kSpillChunk-th record is kept, so that
// a run is read back with at most that many records before it.
constexpr std::size_t kSpillWrite = std::size_t{512} << 10;
constexpr std::size_t kSpillChunk = 128;
// Each spilled text is written after its length in this many bytes.
constexpr std::size_t kLengthBytes = 4;

// The `count` texts after the first `skip` of `bytes` (each after its
// length), as views of it; false where the bytes end early.
bool splitSpilled(std::string_view bytes, std::size_t skip, std::size_t count,
                  std::vector<std::string_view>& texts) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < skip + count; ++i) {
    if (bytes.size() - at < kLengthBytes) return false;
    const std::size_t length = readBigEndian(bytes.data() + at, kLengthBytes);
    at += kLengthBytes;
    if (bytes.size() - at < length) return false;
    if (i >= skip) texts.push_back(bytes.substr(at, length));
    at += length;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isStructural(char c) {
  return c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

// The first quote or backslash at or after `at`, or `size`. Looked for
// eight bytes at a time: a list is mostly the plain characters of its texts.
std::size_t findQuoteOrBackslash(const char* text, std::size_t at, std::size_t size) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    for (; at + 8 <= size; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, text + at, sizeof word);
      const std::uint64_t quotes = word ^ (kOnes * '"');
      const std::uint64_t backslashes = word ^ (kOnes * '\\');
      // A byte's high bit is set where it was zero after the exclusive or;
      // bits above the first such byte may be set wrongly, never below it.
      const std::uint64_t found =
          (((quotes - kOnes) & ~quotes) | ((backslashes - kOnes) & ~backslashes)) & kHighs;
      if (found != 0) return at + static_cast<std::size_t>(std::countr_zero(found)) / 8;
    }
  }
  while (at < size && text[at] != '"' && text[at] != '\\') ++at;
  return at;
}

// Checks the syntax without building anything, with the limits of the parser
// that builds values, so that it fails exactly where and as that one does.
struct NullHandler {
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

struct ListStream::Validator {
  boost::json::basic_parser<NullHandler> parser{answerParseOptions()};
};

ListStream::ListStream(Keeping keeping, WholeListLimits whole)
    : validator_(std::make_unique<Validator>()), whole_(std::move(whole)), keeping_(keeping) {}

void ListStream::abandon() {
  abandoned_ = true;
  MutexLock lock(mutex_);
  roomMade_.notify_all();
}

ListStream::~ListStream() = default;

void ListStream::write(std::string_view part) {
  if (!anythingButBlanks_) {
    for (char c : part) {
      if (!isBlank(c)) {
        anythingButBlanks_ = true;
        break;
      }
    }
  }
  if (parseError_) return;
  // The parser takes the text only up to a structural character outside a
  // string: cut inside a string or a number, it words some errors otherwise
  // than for the whole text (a surrogate pair cut in two is an "illegal
  // trailing surrogate" there, an "illegal leading" one here).
  const std::size_t cut = scan(part);
  if (cut == 0) {
    held_.append(part);
    return;
  }
  if (held_.empty()) {
    validate(part.substr(0, cut));
  } else {
    held_.append(part.substr(0, cut));
    validate(held_);
    held_.clear();
  }
  held_.append(part.substr(cut));
  if (keeping_ == Keeping::kReleased) waitForRoom();
}

void ListStream::waitForRoom() {
  MutexLock lock(mutex_);
  while (!keepingStopped_ && !abandoned_ && publishedCount_ - released_ > kMaxUnreleasedRecords &&
         heldBytes_ > kMaxUnreleasedBytes) {
    lock.wait(roomMade_);
  }
}

void ListStream::validate(std::string_view text) {
  if (parseError_) return;
  // As the value parser takes a document arriving in parts: more may follow.
  const std::size_t taken =
      validator_->parser.write_some(true, text.data(), text.size(), parseError_);
  if (!parseError_ && taken < text.size()) parseError_ = boost::json::error::extra_data;
}

std::size_t ListStream::scan(std::string_view part) {
  std::size_t cut = 0;
  // Outside the elements, the text is followed character by character; an
  // element's own characters are all that can be in a string there.
  auto followOutside = [&](std::size_t at) {
    if (!outsideText_.take(part[at]) && isStructural(part[at])) cut = at + 1;
  };
  // The element under way is copied in spans, not character by character.
  std::size_t spanStart = scan_ == Scan::kInElement ? 0 : part.npos;
  auto closeElement = [&](std::size_t end, Scan next) {
    element_.append(part.substr(spanStart, end - spanStart));
    spanStart = part.npos;
    elementDone();
    scan_ = next;
    outsideText_ = JsonStringTracker{};  // an element ends outside any string
  };
  const char* text = part.data();
  const std::size_t size = part.size();
  for (std::size_t at = 0; at < size; ++at) {
    switch (scan_) {
      case Scan::kBeforeDocument:
        followOutside(at);
        if (isBlank(text[at])) break;
        if (text[at] != '[') {
          scan_ = Scan::kRaw;
          raw_.append(part.substr(at));
          for (++at; at < size; ++at) followOutside(at);
          return cut;
        }
        scan_ = Scan::kBeforeElement;
        break;
      case Scan::kBeforeElement:
        if (isBlank(text[at])) break;
        if (text[at] == ']') {  // only right after '[': the validator refuses "[1,]"
          cut = at + 1;
          scan_ = Scan::kDone;
          outsideText_ = JsonStringTracker{};
          break;
        }
        scan_ = Scan::kInElement;
        element_.clear();
        spanStart = at;
        depth_ = 0;
        elementText_ = JsonStringTracker{};
        [[fallthrough]];
      case Scan::kInElement: {
        // Most of a list is inside its elements: a tight loop over them,
        // which runs through a string's plain characters in one go.
        bool& inString = elementText_.inString;
        bool& escaped = elementText_.escaped;
        for (; at < size; ++at) {
          char c = text[at];
          if (inString) {
            if (escaped) {
              escaped = false;
              continue;
            }
            at = findQuoteOrBackslash(text, at, size);
            if (at == size) break;
            c = text[at];
            if (c == '\\') {
              escaped = true;
            } else {
              inString = false;
            }
            continue;
          }
          if (c == '"') {
            inString = true;
            continue;
          }
          if (depth_ == 0 && (c == ',' || c == ']' || isBlank(c))) {
            if (!isBlank(c)) cut = at + 1;
            closeElement(at, c == ','   ? Scan::kBeforeElement
                             : c == ']' ? Scan::kDone
                                        : Scan::kAfterElement);
            break;
          }
          if (!isStructural(c)) continue;
          cut = at + 1;
          if (c == '{' || c == '[') {
            ++depth_;
          } else if (c == '}' || c == ']') {
            --depth_;
            if (depth_ == 0) {
              closeElement(at + 1, Scan::kAfterElement);
              break;
            }
          }
        }
        if (at == size) --at;  // the part ended within the element
        break;
      }
      case Scan::kAfterElement:
        followOutside(at);
        if (text[at] == ',') scan_ = Scan::kBeforeElement;
        if (text[at] == ']') scan_ = Scan::kDone;
        break;
      case Scan::kDone:
      case Scan::kRaw:
        if (scan_ == Scan::kRaw) raw_.append(part.substr(at));
        for (; at < size; ++at) followOutside(at);
        return cut;
    }
  }
  if (scan_ == Scan::kInElement) element_.append(part.substr(spanStart));
  return cut;
}

void ListStream::elementDone() {
  if (elementError_) return;  // nothing after the first element that is no record
  const char first = element_.empty() ? '\0' : element_.front();
  if ((first == '{' || first == 'n') && keeping_ == Keeping::kReleased) {
    keepReleased();
    return;
  }
  if ((first == '{' || first == 'n') && keeping_ == Keeping::kTakenApart) {
    // A copy of exactly its size: element_ keeps its room for the next.
    elements_.emplace_back(element_);
    element_.clear();
    return;
  }
  if (first == '{' || first == 'n') {
    // An object or null (or no JSON, which the validator will say).
    keepWhole();
    return;
  }
  // Anything else is no record, if it is JSON at all: decoded to name it.
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(element_, ec, {}, answerParseOptions());
  element_.clear();
  if (ec) return;  // the whole text is invalid too: the validator says how
  elementError_ =
      Error{"json: cannot decode a JSON " + std::string(jsonKindName(value)) + " as a record"};
}

void ListStream::keepWhole() {
  if (!spilling_ && wholeBytes_ + element_.size() <= whole_.memoryBytes) {
    // Kept as its text in the blocks, a new one begun where the last is full.
    if (textBlocks_.empty() ||
        textBlocks_.back().capacity() - textBlocks_.back().size() < element_.size()) {
      textBlocks_.emplace_back().reserve(
          std::max(std::min(kTextBlock, whole_.memoryBytes), element_.size()));
    }
    std::string& block = textBlocks_.back();
    const std::size_t at = block.size();
    block.append(element_);
    wholeBytes_ += element_.size();
    element_.clear();
    publish(std::string_view(block).substr(at));
    return;
  }
  // Past the bound, every later text goes to the file, in order.
  spilling_ = true;
  if (abandoned_) {
    element_.clear();
    return;
  }
  if (element_.size() >> (8 * kLengthBytes) != 0) {
    failKeeping(Error{"a listed record's text of " + std::to_string(element_.size()) +
                      " bytes is too long to keep"});
    element_.clear();
    return;
  }
  if (spilledCount_ % kSpillChunk == 0) {
    pendingChunks_.push_back((spillFile_ ? spillFile_->size() : 0) + spillPending_.size());
  }
  if (spillPending_.capacity() == 0) spillPending_.reserve(kSpillWrite + kTextBlock / 8);
  appendBigEndian(element_.size(), kLengthBytes, spillPending_);
  spillPending_.append(element_);
  ++spilledCount_;
  element_.clear();
  if (spillPending_.size() >= kSpillWrite) writeSpilled();
}

void ListStream::writeSpilled() {
  if (spillPending_.empty() || abandoned_) return;
  if (!spillFile_) {
    const std::string directory =
        whole_.directory.empty() ? temporaryDirectory() : whole_.directory;
    StatusOr<SpoolFile> opened = SpoolFile::open(directory);
    if (!opened) {
      failKeeping(opened.error());
      return;
    }
    spillFile_.emplace(std::move(opened).value());
  }
  if (Status written = spillFile_->append(spillPending_); !written.ok()) {
    failKeeping(std::move(written));
    return;
  }
  spillPending_.clear();
  {
    MutexLock lock(mutex_);
    if (chunkOffsets_.empty()) memoryCount_ = publishedCount_;
    chunkOffsets_.insert(chunkOffsets_.end(), pendingChunks_.begin(), pendingChunks_.end());
    spilledBytes_ = spillFile_->size();
    publishedCount_ = memoryCount_ + spilledCount_;
    if (publishedCount_ > firstAwaited_) {
      firstAwaited_ = kNoneAwaited;
      published_.notify_all();
    }
  }
  pendingChunks_.clear();
}

void ListStream::failKeeping(Status failure) {
  // The rest of the list can't be kept: the download is broken off, and
  // the waiters get nothing more.
  {
    MutexLock lock(mutex_);
    if (keepingFailure_.ok()) keepingFailure_ = std::move(failure);
  }
  spillPending_.clear();
  pendingChunks_.clear();
  abandon();
  end();
}

Status ListStream::keepingFailure() const {
  MutexLock lock(mutex_);
  return keepingFailure_;
}

ListStream::FileRange ListStream::spilledRange(std::size_t begin, std::size_t end) const {
  const std::size_t firstChunk = begin / kSpillChunk;
  const std::size_t afterChunk = (end + kSpillChunk - 1) / kSpillChunk;
  const std::uint64_t from = chunkOffsets_[firstChunk];
  const std::uint64_t to =
      afterChunk < chunkOffsets_.size() ? chunkOffsets_[afterChunk] : spilledBytes_;
  return FileRange{from, to - from, begin - firstChunk * kSpillChunk, end - begin};
}

void ListStream::keepReleased() {
  MutexLock lock(mutex_);
  if (keepingStopped_) {
    element_.clear();
    return;
  }
  if (releasedBlocks_.empty() ||
      releasedBlocks_.back().text.capacity() - releasedBlocks_.back().text.size() <
          element_.size()) {
    ReleasedBlock& fresh = releasedBlocks_.emplace_back();
    fresh.text.reserve(std::max(kTextBlock, element_.size()));
    heldBytes_ += fresh.text.capacity();
  }
  ReleasedBlock& block = releasedBlocks_.back();
  const std::size_t at = block.text.size();
  block.text.append(element_);
  element_.clear();
  records_.push_back(std::string_view(block.text).substr(at));
  ++publishedCount_;
  block.endRecord = publishedCount_;
  if (publishedCount_ > firstAwaited_) {
    firstAwaited_ = kNoneAwaited;
    published_.notify_all();
  }
}

void ListStream::release(std::size_t index) {
  MutexLock lock(mutex_);
  if (keeping_ == Keeping::kWhole) {
    // The texts in memory go at once, when every one of them is done with
    // and the writer, done too, no longer touches their blocks; those in
    // the file stay there until the stream goes.
    const std::size_t inMemory = chunkOffsets_.empty() ? publishedCount_ : memoryCount_;
    if (!finished_ || index < inMemory || released_ >= inMemory) return;
    records_ = {};
    released_ = inMemory;
    textBlocks_ = {};
    return;
  }
  index = std::min(index, publishedCount_);
  while (released_ < index) {
    records_.pop_front();
    ++released_;
  }
  // The block being written stays, released or not, until the text ended.
  const std::size_t kept = finished_ && released_ == publishedCount_ ? 0 : 1;
  while (releasedBlocks_.size() > kept && releasedBlocks_.front().endRecord <= released_) {
    heldBytes_ -= releasedBlocks_.front().text.capacity();
    releasedBlocks_.pop_front();
  }
  roomMade_.notify_all();
}

void ListStream::discard() {
  MutexLock lock(mutex_);
  if (!finished_) return;
  records_ = {};
  textBlocks_ = {};
  chunkOffsets_ = {};
  released_ = publishedCount_;
  spillFile_.reset();
}

void ListStream::stopKeeping() {
  {
    MutexLock lock(mutex_);
    keepingStopped_ = true;
    ended_ = true;
    roomMade_.notify_all();
  }
  published_.notify_all();
}

std::size_t ListStream::publishedCount() const {
  MutexLock lock(mutex_);
  return publishedCount_;
}

void ListStream::publish(std::string_view text) {
  MutexLock lock(mutex_);
  records_.push_back(text);
  ++publishedCount_;
  // Waking a waiter for every record would cost more than the records.
  if (publishedCount_ > firstAwaited_) {
    firstAwaited_ = kNoneAwaited;
    published_.notify_all();
  }
}

Status ListStream::finish() {
  validate(held_);
  held_.clear();
  if (keeping_ == Keeping::kWhole) {
    writeSpilled();
    spillPending_ = {};
    pendingChunks_ = {};
  }
  {
    MutexLock lock(mutex_);
    finished_ = true;
  }
  if (!parseError_) validator_->parser.write_some(false, nullptr, 0, parseError_);
  end();
  if (parseError_) return jsonSyntaxError(anythingButBlanks_, parseError_);
  if (scan_ == Scan::kRaw) {
    // A whole document that is no array: judged on its own text.
    StatusOr<std::vector<boost::json::object>> decoded = decodeListBody(raw_);
    if (!decoded) return decoded.error();
    return okStatus();  // only null is, as no records
  }
  if (elementError_) return *elementError_;
  return okStatus();
}

void ListStream::end() {
  {
    MutexLock lock(mutex_);
    ended_ = true;
  }
  published_.notify_all();
}

bool ListStream::runPublished(std::size_t begin, std::size_t count) const {
  MutexLock lock(mutex_);
  return publishedCount_ >= begin + count || ended_;
}

RunTexts ListStream::waitForRun(std::size_t begin, std::size_t count) {
  MutexLock lock(mutex_);
  while (publishedCount_ < begin + count && !ended_) {
    firstAwaited_ = std::min(firstAwaited_, begin + count - 1);
    lock.wait(published_);
  }
  RunTexts run;
  const std::size_t end = std::min(publishedCount_, begin + count);
  // In memory: every record published, or those before the file's.
  const std::size_t inMemory = chunkOffsets_.empty() ? end : std::min(end, memoryCount_);
  for (std::size_t i = std::max(begin, released_); i < inMemory; ++i) {
    run.texts.push_back(records_[i - released_]);
  }
  if (end <= std::max(begin, inMemory)) return run;
  // The rest read back from the file, outside the lock: what is published
  // of it is never written again.
  const FileRange range =
      spilledRange(std::max(begin, memoryCount_) - memoryCount_, end - memoryCount_);
  lock.unlock();
  StatusOr<std::string> read = spillFile_->read(range.offset, range.length);
  if (!read) {
    run.failure = read.error();
    return run;
  }
  run.readBack = std::make_unique<std::string>(std::move(read).value());
  if (!splitSpilled(*run.readBack, range.skip, range.count, run.texts)) {
    run.failure = Error{"a kept list's file read back short"};
  }
  return run;
}

Status makeListedRecordInto(std::string_view text, Kind kind, AnyRecord& record) {
  // The server writes every listed record as a flat object of plain texts,
  // which is read at once; anything else goes through the parser.
  if (kindOf(record) != kind) record = emptyRecord(kind);
  if (plainObjectRecordInto(text, record)) return okStatus();
  // A record's members are few and small: decoded into room on the stack,
  // by a parser each thread keeps.
  unsigned char room[4096];
  boost::json::monotonic_resource arena(room, sizeof room);
  thread_local boost::json::parser parser(boost::json::storage_ptr(), answerParseOptions());
  parser.reset(&arena);
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  if (ec) return labelled(labels::kListDecode, Error{"a listed record's text is no JSON"});
  boost::json::value value = parser.release();
  if (!value.is_null() && !value.is_object()) {
    return labelled(labels::kListDecode, Error{"a listed record's text is no object"});
  }
  StatusOr<AnyRecord> made = value.is_null() ? decodeRecord(boost::json::object(&arena), kind)
                                             : decodeRecord(value.get_object(), kind);
  if (!made) return std::move(made).error();
  record = std::move(made).value();
  return okStatus();
}

StatusOr<AnyRecord> makeListedRecord(std::string_view text, Kind kind) {
  AnyRecord record;  // of another kind, or empty
  if (Status made = makeListedRecordInto(text, kind, record); !made.ok()) {
    return std::move(made).error();
  }
  return record;
}

}  // namespace repl::client
