#include "server/streamed_answer.h"

#include <algorithm>
#include <utility>

namespace repl::server {

StreamedAnswer::StreamedAnswer(std::function<void()> wake, Spooling spooling, SpoolBudget& budget)
    : wake_(std::move(wake)), spooling_(std::move(spooling)), budget_(budget) {}

StreamedAnswer::~StreamedAnswer() {
  MutexLock lock(mutex_);
  budget_.release(inMemory_, SpoolBudget::Place::kMemory);
  budget_.release(fileReserved_, SpoolBudget::Place::kFile);
}

void StreamedAnswer::begin(Head head) {
  {
    MutexLock lock(mutex_);
    head_ = std::move(head);
    begun_ = true;
  }
  wake_();
}

bool StreamedAnswer::begun() const {
  MutexLock lock(mutex_);
  return begun_;
}

bool StreamedAnswer::spoolRefused() const {
  MutexLock lock(mutex_);
  return refused_;
}

Status StreamedAnswer::spoolFailure() const {
  MutexLock lock(mutex_);
  return failure_;
}

std::size_t StreamedAnswer::spooled() const {
  MutexLock lock(mutex_);
  return spooled_;
}

bool StreamedAnswer::write(std::string bytes) {
  if (bytes.empty()) return true;
  {
    MutexLock lock(mutex_);
    if (cancelled_ || refused_ || !failure_.ok()) return false;
    if (waiting_ + bytes.size() > spooling_.streamBytes) {
      refused_ = true;
      return false;
    }
    if (inMemory_ + bytes.size() <= spooling_.memoryBytes) {
      if (!spoolInMemory(bytes)) return false;
      bytes.clear();
    }
  }
  if (!bytes.empty() && !spoolInFile(bytes)) return false;
  wake_();
  return true;
}

bool StreamedAnswer::spoolInMemory(std::string& bytes) {
  if (!budget_.reserve(bytes.size(), SpoolBudget::Place::kMemory)) {
    refused_ = true;
    return false;
  }
  inMemory_ += bytes.size();
  waiting_ += bytes.size();
  spooled_ += bytes.size();
  segments_.push_back(Segment{std::move(bytes)});
  return true;
}

bool StreamedAnswer::spoolInFile(std::string& bytes) {
  {
    MutexLock lock(mutex_);
    if (!budget_.reserve(bytes.size(), SpoolBudget::Place::kFile)) {
      refused_ = true;
      return false;
    }
    fileReserved_ += bytes.size();
  }
  // The file is the worker's: made and appended to outside the lock; the
  // network reads only the ranges published below.
  Status failed;
  if (!file_) {
    StatusOr<SpoolFile> opened = SpoolFile::open(spooling_.directory);
    if (opened) {
      file_.emplace(std::move(opened).value());
    } else {
      failed = opened.error();
    }
  }
  const std::size_t offset = file_ ? file_->size() : 0;
  if (failed.ok()) failed = file_->append(bytes);
  MutexLock lock(mutex_);
  if (!failed.ok()) {
    failure_ = std::move(failed);
    return false;
  }
  const std::size_t length = bytes.size();
  waiting_ += length;
  spooled_ += length;
  if (!segments_.empty() && segments_.back().fileLength > 0 &&
      segments_.back().fileOffset + segments_.back().fileLength == offset) {
    segments_.back().fileLength += length;
  } else {
    segments_.push_back(Segment{{}, offset, length});
  }
  return true;
}

void StreamedAnswer::end(End how) {
  {
    MutexLock lock(mutex_);
    if (end_ != End::kNone) return;
    end_ = how;
  }
  wake_();
}

StreamedAnswer::Taken StreamedAnswer::take() {
  Taken taken;
  std::size_t fileOffset = 0, fileLength = 0;
  {
    MutexLock lock(mutex_);
    if (head_) {
      taken.head = std::move(head_);
      head_.reset();
      return taken;
    }
    while (!segments_.empty()) {
      Segment& front = segments_.front();
      if (front.fileLength == 0) {
        takenMemory_ += front.bytes.size();
        taken.pieces.push_back(std::move(front.bytes));
        segments_.pop_front();
        continue;
      }
      // A range of the file comes alone, read below.
      if (!taken.pieces.empty()) break;
      fileOffset = front.fileOffset;
      fileLength = std::min(front.fileLength, kFileReadBytes);
      front.fileOffset += fileLength;
      front.fileLength -= fileLength;
      if (front.fileLength == 0) segments_.pop_front();
      takenFileEnd_ = fileOffset + fileLength;
      break;
    }
    if (taken.pieces.empty() && fileLength == 0 && end_ != End::kNone && !endTaken_) {
      taken.end = end_;
      endTaken_ = true;
    }
  }
  if (fileLength == 0) return taken;
  StatusOr<std::string> read = file_->read(fileOffset, fileLength);
  if (!read) {
    MutexLock lock(mutex_);
    cancelled_ = true;
    endTaken_ = true;
    taken.end = End::kBrokenOff;
    taken.failure = read.error();
    return taken;
  }
  taken.pieces.push_back(std::move(read).value());
  return taken;
}

void StreamedAnswer::written() {
  MutexLock lock(mutex_);
  budget_.release(takenMemory_, SpoolBudget::Place::kMemory);
  inMemory_ -= takenMemory_;
  waiting_ -= takenMemory_;
  takenMemory_ = 0;
  if (takenFileEnd_ > fileSent_) {
    waiting_ -= takenFileEnd_ - fileSent_;
    fileSent_ = takenFileEnd_;
    giveBackFile(fileSent_);
  }
}

void StreamedAnswer::giveBackFile(std::size_t end) {
  // Where holes can't be punched, the file's room goes back only with it.
  if (!fileGivesBack_ || end <= fileGivenBack_) return;
  if (!file_->giveBack(end)) {
    fileGivesBack_ = false;
    return;
  }
  const std::size_t bytes = std::min(end - fileGivenBack_, fileReserved_);
  budget_.release(bytes, SpoolBudget::Place::kFile);
  fileReserved_ -= bytes;
  fileGivenBack_ = end;
}

void StreamedAnswer::cancel() {
  MutexLock lock(mutex_);
  cancelled_ = true;
}

}  // namespace repl::server
