/*
 * Queues runs of bytes, in memory or as ranges of one file, and counts them against the shared
 * budget. put() picks the place and appends to segments_, whose order alone fixes the order of
 * sending. take() removes runs from the front but leaves them counted; only sent() lowers the
 * counts and returns room, so it belongs after each take() whose pieces were written.
 */
#include "server/spool.h"

#include <algorithm>
#include <utility>

namespace repl::server {

// Bytes taken but never sent, and room reserved for an append that failed, are still in these two
// counts, so the budget gets them back here.
Spool::~Spool() {
  budget_.release(inMemory_, SpoolBudget::Place::kMemory);
  budget_.release(fileReserved_, SpoolBudget::Place::kFile);
}

Spool::Put Spool::put(std::string bytes) {
  if (bytes.empty()) return Put::kSpooled;
  if (overflowing_) {
    budget_.reserveAnyway(bytes.size(), SpoolBudget::Place::kMemory);
    keepInMemory(std::move(bytes));
    return Put::kSpooled;
  }
  if (!failure_.ok()) return Put::kFailed;
  Put put = Put::kRefused;
  // With memoryBytes 1500, mostBytes 2500 and nothing sent, the first 1000-byte piece waits in
  // memory, the second (2000) goes to the file and the third (3000) is refused.
  if (waiting_ + bytes.size() > limits_.mostBytes) {
    put = Put::kRefused;
  } else if (inMemory_ + bytes.size() <= limits_.memoryBytes) {
    if (!budget_.reserve(bytes.size(), SpoolBudget::Place::kMemory)) return Put::kRefused;
    keepInMemory(std::move(bytes));
    return Put::kSpooled;
  } else {
    put = putInFile(bytes);
  }
  if (put == Put::kSpooled || !limits_.overflowToMemory) return put;
  // From now on everything waits in memory, after what the file holds.
  overflowing_ = true;
  // `bytes` is still whole, since putInFile() only reads it; this second call takes the
  // overflowing_ branch.
  return this->put(std::move(bytes));
}

void Spool::keepInMemory(std::string bytes) {
  inMemory_ += bytes.size();
  waiting_ += bytes.size();
  size_ += bytes.size();
  segments_.push_back(Segment{std::move(bytes)});
}

Spool::Put Spool::putInFile(const std::string& bytes) {
  if (!budget_.reserve(bytes.size(), SpoolBudget::Place::kFile)) return Put::kRefused;
  // Counted before the file is opened or written, so that a failure below leaves the reservation
  // for the destructor to release.
  fileReserved_ += bytes.size();
  if (!file_) {
    StatusOr<SpoolFile> opened = SpoolFile::open(limits_.directory);
    if (!opened) {
      failure_ = opened.error();
      return Put::kFailed;
    }
    file_.emplace(std::move(opened).value());
  }
  const std::size_t offset = file_->size();
  if (Status written = file_->append(bytes); !written.ok()) {
    failure_ = std::move(written);
    return Put::kFailed;
  }
  const std::size_t length = bytes.size();
  waiting_ += length;
  size_ += length;
  // Appends that touch share one segment: a range at 0 of length 1000 followed by 1000 bytes at
  // offset 1000 becomes length 2000.
  if (!segments_.empty() && segments_.back().fileLength > 0 &&
      segments_.back().fileOffset + segments_.back().fileLength == offset) {
    segments_.back().fileLength += length;
  } else {
    segments_.push_back(Segment{{}, offset, length});
  }
  return Put::kSpooled;
}

StatusOr<std::vector<std::string>> Spool::take() {
  std::vector<std::string> pieces;
  while (!segments_.empty()) {
    Segment& front = segments_.front();
    if (front.fileLength == 0) {
      takenMemory_ += front.bytes.size();
      pieces.push_back(std::move(front.bytes));
      segments_.pop_front();
      continue;
    }
    // A range of the file comes alone.
    if (!pieces.empty()) break;
    // A 600000-byte range goes out over three takes: 262144, 262144 and 75712 bytes.
    const std::size_t length = std::min(front.fileLength, kFileReadBytes);
    StatusOr<std::string> read = file_->read(front.fileOffset, length);
    if (!read) return read.error();
    front.fileOffset += length;
    front.fileLength -= length;
    takenFileEnd_ = front.fileOffset;
    if (front.fileLength == 0) segments_.pop_front();
    pieces.push_back(std::move(read).value());
    break;
  }
  return pieces;
}

void Spool::sent() {
  budget_.release(takenMemory_, SpoolBudget::Place::kMemory);
  inMemory_ -= takenMemory_;
  waiting_ -= takenMemory_;
  takenMemory_ = 0;
  if (takenFileEnd_ <= fileSent_) return;
  waiting_ -= takenFileEnd_ - fileSent_;
  fileSent_ = takenFileEnd_;
  // Where holes can't be punched, the file's room goes back only with it.
  if (!fileGivesBack_) return;
  if (!file_->giveBack(fileSent_)) {
    fileGivesBack_ = false;
    return;
  }
  // Only what was sent since the last release: going from 262144 to 524288 returns 262144 bytes.
  const std::size_t bytes = std::min(fileSent_ - fileGivenBack_, fileReserved_);
  budget_.release(bytes, SpoolBudget::Place::kFile);
  fileReserved_ -= bytes;
  fileGivenBack_ = fileSent_;
}

}  // namespace repl::server
