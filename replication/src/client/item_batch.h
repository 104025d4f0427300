// Batched item requests, the protocol extension "batch-items": one POST to
// "/repl/v2/items/<kind>" names several listed records of one kind, each as
// the list answered it, and the answer holds, for the first of them in order,
// exactly the body that the kind's item route answers for each. Only the
// bytes of requests and answers are made and judged here; who sends them and
// what a failed batch leads to is the item fetcher's (client/item_fetcher.h).
//
// Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/list_stream.h"
#include "client/transport.h"

namespace repl::client {

// The request body: the listed records' texts as a JSON array.
std::string batchItemsBody(const std::vector<std::string_view>& listed);
// The length of that body.
std::size_t batchItemsBodySize(const std::vector<std::string_view>& listed);

// The texts of the answer's elements, byte for byte, when the answer is
// status 200 with a JSON array of 1 to `asked` objects; nothing for any other
// answer, which fails the batch as a whole.
std::optional<std::vector<std::string>> batchItemsAnswer(const GetOutcome& answer,
                                                         std::size_t asked);
// The same for an answer whose body went to `elements` (a stream taken
// apart, see ListStream) as it arrived, rather than into the outcome.
std::optional<std::vector<std::string>> batchItemsAnswer(const GetOutcome& answer,
                                                         ListStream& elements, std::size_t asked);

}  // namespace repl::client
