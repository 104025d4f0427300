#include "server/answer_body.h"

#include <limits>
#include <utility>

namespace repl::server {

AnswerBody::AnswerBody(const AnswerSpooling& spooling)
    : spooling_(spooling), pieces_(text_, [this](std::string& text) { flush(text); }) {}

void AnswerBody::flush(std::string& text) {
  if (!spool_) {
    if (text.size() < kMemoryBytes || spooling_.budget == nullptr) return;
    // Memory holds nothing of it: the spool goes straight to its file.
    spool_ = std::make_unique<Spool>(
        Spool::Limits{spooling_.directory, 0, std::numeric_limits<std::size_t>::max(), true},
        *spooling_.budget);
  }
  std::string piece;
  piece.swap(text);
  (void)spool_->put(std::move(piece));
}

void AnswerBody::finish() {
  if (!text_.empty()) flush(text_);
}

}  // namespace repl::server
