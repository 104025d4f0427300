#include "client/batch_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace repl::client {
namespace {

// How many answers the rate is measured over, and the first-byte times.
constexpr std::size_t kRateAnswers = 16;
constexpr std::size_t kFirstByteAnswers = 64;
// What one answer should hold at most.
constexpr std::size_t kAnswerBytes = std::size_t{1} << 20;
// The batches of a kind under way before this pass has measured its size.
constexpr std::size_t kUnknownSizeBatches = 1;
constexpr std::size_t kEarlierSizeBatches = 2;
// The window's room to grow beyond what it measured.
constexpr double kGain = 2.0;

}  // namespace

std::optional<double> BatchWindow::KindSize::bytesPerRecord() const {
  if (records_ > 0) return static_cast<double>(bytes_) / static_cast<double>(records_);
  return earlier_;
}

std::size_t BatchWindow::KindSize::batchesAtOnce() const {
  if (records_ > 0) return std::numeric_limits<std::size_t>::max();
  return earlier_ ? kEarlierSizeBatches : kUnknownSizeBatches;
}

void BatchWindow::KindSize::answered(std::size_t records, std::size_t bytes) {
  records_ += records;
  bytes_ += bytes;
}

std::size_t BatchWindow::KindSize::expectedBytes(std::size_t records) const {
  const std::optional<double> perRecord = bytesPerRecord();
  if (!perRecord) return kAnswerBytes;  // unknown: as large as an answer should be
  return static_cast<std::size_t>(std::ceil(*perRecord * static_cast<double>(records)));
}

std::size_t BatchWindow::KindSize::recordsPerBatch(std::size_t maxRecords) const {
  const std::optional<double> perRecord = bytesPerRecord();
  if (!perRecord) return maxRecords;
  const double fitting = static_cast<double>(kAnswerBytes) / std::max(*perRecord, 1.0);
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::min(fitting, 1e9)), 1, maxRecords);
}

std::size_t BatchWindow::wanted() const {
  if (answeredAt_.size() < 2 || firstBytes_.empty()) return limits_.minBatches;
  const double seconds =
      std::chrono::duration<double>(answeredAt_.back() - answeredAt_.front()).count();
  const double shortest =
      std::chrono::duration<double>(*std::min_element(firstBytes_.begin(), firstBytes_.end()))
          .count();
  if (seconds <= 0) return limits_.maxBatches;
  const double rate = static_cast<double>(answeredAt_.size() - 1) / seconds;  // batches per second
  const double wanted = std::ceil(kGain * rate * shortest) + 1;
  return std::clamp(static_cast<std::size_t>(std::min(wanted, 1e6)), limits_.minBatches,
                    limits_.maxBatches);
}

bool BatchWindow::allows(std::size_t underWay, std::size_t underWayBytes, const KindSize& size,
                         std::size_t kindUnderWay, std::size_t records,
                         std::size_t heldBytes) const {
  if (underWay == 0) return true;
  // Beyond the batches wanted, small ones (a kind with a few records
  // missing) go while all under way would fit as many full answers.
  if (underWay >= wanted() &&
      underWayBytes + size.expectedBytes(records) > wanted() * kAnswerBytes) {
    return false;
  }
  // A kind whose size this pass hasn't measured yet sends a first batch or
  // two alone among its own.
  if (kindUnderWay >= size.batchesAtOnce()) return false;
  return heldBytes + underWayBytes + size.expectedBytes(records) <= limits_.budgetBytes;
}

void BatchWindow::answered(std::chrono::microseconds firstByte, Clock::time_point now) {
  answeredAt_.push_back(now);
  if (answeredAt_.size() > kRateAnswers) answeredAt_.pop_front();
  firstBytes_.push_back(firstByte);
  if (firstBytes_.size() > kFirstByteAnswers) firstBytes_.pop_front();
}

}  // namespace repl::client
