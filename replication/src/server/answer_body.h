// The body of a whole answer (a base list, an item, a batch) as its encoder
// writes it: in memory while it is small, and once it holds kMemoryBytes, in
// a spool file (see Spool), so that an answer that its client takes slowly,
// or never, costs the spools' room rather than the server's memory. Where
// the spools' room is taken, or the file fails, the rest waits in memory all
// the same: a base route always answers. The answer goes out with its size
// known (Content-Length), once the body is whole.
// Not thread-safe: a worker writes it whole, then a network thread sends it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/json_writer.h"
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

  explicit AnswerBody(const AnswerSpooling& spooling);
  AnswerBody(const AnswerBody&) = delete;
  AnswerBody& operator=(const AnswerBody&) = delete;

  // Where the encoder writes; the text moves to the spool as it grows.
  JsonPieces& pieces() { return pieces_; }
  std::string& text() { return text_; }
  // The body is whole: the last of it joins the spool.
  void finish();

  std::size_t size() const { return (spool_ ? spool_->size() : 0) + text_.size(); }
  // Spooled: its bytes are taken from spool(); else they are text().
  bool spooled() const { return spool_ != nullptr; }
  Spool& spool() { return *spool_; }

 private:
  void flush(std::string& text);

  const AnswerSpooling spooling_;
  std::string text_;
  JsonPieces pieces_;
  std::unique_ptr<Spool> spool_;
};

}  // namespace repl::server
