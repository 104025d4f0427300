// The body of a whole answer (a base list, an item, a batch) as its encoder
// writes it: in memory while it is small, and once it holds kMemoryBytes, in
// a spool file (see Spool), so that an answer that its client takes slowly,
// or never, costs the spools' room rather than the server's memory. Where
// the spools' room is taken, or the file fails, the rest waits in memory all
// the same: a base route always answers. A body made with a content coding
// is coded as it is written (see BodyCoder), and what is kept, in memory or
// spooled, is the coded body. The answer goes out with its size known
// (Content-Length), once the body is whole.
// Not thread-safe: a worker writes it whole, then a network thread sends it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/json_writer.h"
#include "common/status.h"
#include "server/content_coding.h"
#include "server/spool.h"
#include "server/spool_budget.h"

namespace repl::server {

// Where whole answers' bodies are spooled; a null budget keeps every body in
// memory.
struct AnswerSpooling {
  std::string directory;
  SpoolBudget* budget = nullptr;
};

class AnswerBody {
 public:
  static constexpr std::size_t kMemoryBytes = std::size_t{1} << 20;

  explicit AnswerBody(const AnswerSpooling& spooling,
                      ContentCoding coding = ContentCoding::kIdentity);
  AnswerBody(const AnswerBody&) = delete;
  AnswerBody& operator=(const AnswerBody&) = delete;

  // Where the encoder writes; the text moves on (coded, spooled) as it grows.
  JsonPieces& pieces() { return pieces_; }
  std::string& text() { return text_; }
  // The body is whole: the coding ends, and the last of it joins the spool.
  // text() then holds what is to be sent and isn't spooled. The coder's
  // failure, if any.
  Status finish();

  ContentCoding coding() const { return coding_; }
  // The bytes the encoder wrote so far, before any coding.
  std::size_t written() const { return coder_ ? codedFrom_ + text_.size() : size(); }
  // The bytes to send (once finished): spooled, then text().
  std::size_t size() const { return (spool_ ? spool_->size() : 0) + text_.size(); }
  // Spooled: its bytes are taken from spool(); else they are text().
  bool spooled() const { return spool_ != nullptr; }
  Spool& spool() { return *spool_; }

 private:
  // The encoder's text so far goes on: through the coder, if any, then (see
  // keep) to the spool.
  void flush(std::string& text);
  // Moves `bytes` to the spool once they reach kMemoryBytes, or once the
  // spool has begun.
  void keep(std::string& bytes);

  const AnswerSpooling spooling_;
  const ContentCoding coding_;
  std::unique_ptr<BodyCoder> coder_;  // none for the identity
  std::string text_;
  std::string coded_;          // coded, not yet kept
  std::size_t codedFrom_ = 0;  // the encoder's bytes the coder has taken
  Status failure_;
  JsonPieces pieces_;
  std::unique_ptr<Spool> spool_;
};

}  // namespace repl::server
