#include "client/item_batch.h"

#include <string_view>

#include "client/list_stream.h"

namespace repl::client {

std::size_t batchItemsBodySize(const std::vector<std::string_view>& listed) {
  std::size_t size = listed.empty() ? 2 : listed.size() + 1;  // brackets and commas
  for (std::string_view text : listed) size += text.size();
  return size;
}

std::string batchItemsBody(const std::vector<std::string_view>& listed) {
  std::string body;
  body.reserve(batchItemsBodySize(listed));
  body += '[';
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) body += ',';
    body.append(listed[i]);
  }
  body += ']';
  return body;
}

std::optional<std::vector<std::string>> batchItemsAnswer(const GetOutcome& answer,
                                                         std::size_t asked) {
  ListStream elements(ListStream::Keeping::kTakenApart);
  elements.write(answer.body);
  return batchItemsAnswer(answer, elements, asked);
}

std::optional<std::vector<std::string>> batchItemsAnswer(const GetOutcome& answer,
                                                         ListStream& elements, std::size_t asked) {
  if (!answer.requestError.ok() || !answer.readError.ok() || answer.status != 200) {
    return std::nullopt;
  }
  // The list decoder splits a JSON array into its elements' own texts and
  // judges the whole text as one document.
  if (!elements.finish().ok()) return std::nullopt;
  std::vector<std::string> bodies = elements.takeElements();
  if (bodies.empty() || bodies.size() > asked) return std::nullopt;
  for (const std::string& text : bodies) {
    if (text.empty() || text.front() != '{') return std::nullopt;  // null is no answer
  }
  return bodies;
}

}  // namespace repl::client
