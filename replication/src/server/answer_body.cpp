#include "server/answer_body.h"

#include <limits>
#include <utility>

namespace repl::server {

AnswerBody::AnswerBody(const AnswerSpooling& spooling, ContentCoding coding)
    : spooling_(spooling),
      coding_(coding),
      coder_(coding == ContentCoding::kIdentity ? nullptr : BodyCoder::make(coding)),
      pieces_(text_, [this](std::string& text) { flush(text); }) {}

void AnswerBody::flush(std::string& text) {
  if (!coder_) return keep(text);
  codedFrom_ += text.size();
  if (failure_.ok()) failure_ = coder_->write(text, coded_);
  text.clear();
  keep(coded_);
}

void AnswerBody::keep(std::string& bytes) {
  if (!spool_) {
    if (bytes.size() < kMemoryBytes || spooling_.budget == nullptr) return;
    // Memory holds nothing of it: the spool goes straight to its file.
    spool_ = std::make_unique<Spool>(
        Spool::Limits{spooling_.directory, 0, std::numeric_limits<std::size_t>::max(), true},
        *spooling_.budget);
  }
  std::string piece;
  piece.swap(bytes);
  (void)spool_->put(std::move(piece));
}

Status AnswerBody::finish() {
  if (coder_) {
    flush(text_);
    if (failure_.ok()) failure_ = coder_->finish(coded_);
    text_.swap(coded_);
  }
  if (!text_.empty()) keep(text_);
  return failure_;
}

}  // namespace repl::server
