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
#include "common/kind.h"

namespace repl::client {

// What a batch names of a listed record of `kind`: an object of its
// item-path members only, each member's value the text listed, byte for
// byte (a time sent back in any other form may find another record). The
// server reads no other member, so this is the record as far as it is
// concerned. Where the text can't be read that way for certain (a member
// missing or listed twice, a member name with escapes, no JSON object), the
// listed text whole, which the server then judges as it would.
std::string batchItemKeys(Kind kind, std::string_view listed);

// The request body: the listed records of `kind`, each as batchItemKeys
// makes it, as a JSON array.
std::string batchItemsBody(Kind kind, const std::vector<std::string_view>& listed);
// The length of the body of the listed texts whole: at least that of the
// body made of them.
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
