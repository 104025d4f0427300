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
  if (!answer.requestError.ok() || !answer.readError.ok() || answer.status != 200) {
    return std::nullopt;
  }
  // The list decoder splits a JSON array into its elements' own texts and
  // judges the whole text as one document.
  ListStream elements;
  elements.write(answer.body);
  if (!elements.finish().ok()) return std::nullopt;
  const std::deque<std::string_view>& texts = elements.records();
  if (texts.empty() || texts.size() > asked) return std::nullopt;
  std::vector<std::string> bodies;
  bodies.reserve(texts.size());
  for (std::string_view text : texts) {
    if (text.empty() || text.front() != '{') return std::nullopt;  // null is no answer
    bodies.emplace_back(text);
  }
  return bodies;
}

}  // namespace repl::client
