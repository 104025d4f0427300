/*
 * Turns the server's discovery answer into typed offers, one reader for each extension. The
 * readers share one gate, which checks the answer and hands back the parsed JSON object, and then
 * read their own member of it; anything unfit gives an empty optional instead of an error. One
 * function fetches the answer and runs all the readers on it, each parsing the body afresh. The
 * class runs that function on a second thread and keeps the result, so a caller can poll with a
 * time limit or block until it is there.
 */
#include "client/extensions.h"

#include <boost/json.hpp>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

namespace repl::client {
namespace {

// A whole number of at least 1, as any JSON number may write it.
std::optional<std::size_t> positiveCount(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  // The parser stores a whole number as int64 when it fits and as uint64 only above that range, so
  // an ordinary 500 is taken by the next line.
  if (value->is_uint64() && value->get_uint64() >= 1) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 1) return value->get_int64();
  if (value->is_double()) {
    const double number = value->get_double();
    // The upper bound keeps the cast below within what a 64-bit size_t can hold. 5e2 passes as
    // 500, while 1.5 fails the floor test.
    if (number >= 1 && number < 1e18 && std::floor(number) == number) {
      return static_cast<std::size_t>(number);
    }
  }
  return std::nullopt;
}

// The texts of an "encodings" array; none when it is no array.
std::vector<std::string> codingsOf(const boost::json::value* encodings) {
  std::vector<std::string> codings;
  if (encodings == nullptr || !encodings->is_array()) return codings;
  for (const boost::json::value& coding : encodings->get_array()) {
    if (coding.is_string()) codings.emplace_back(coding.get_string());
  }
  return codings;
}

// The discovery document when it offers the extension `name`: an answer of
// status 200, a JSON object of protocol 2 or later whose "extensions" array
// names it.
std::optional<boost::json::object> documentOffering(const GetOutcome& discovery,
                                                    std::string_view name) {
  if (!discovery.requestError.ok() || !discovery.readError.ok() || discovery.status != 200) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  // With an error code given, text that isn't JSON, such as "ALIVE", sets ec instead of throwing.
  boost::json::value document = boost::json::parse(discovery.body, ec);
  if (ec || !document.is_object()) return std::nullopt;
  const boost::json::object& offer = document.get_object();
  const boost::json::value* protocol = offer.if_contains("protocol");
  if (protocol == nullptr || !protocol->is_number()) return std::nullopt;
  // The conversion accepts each way a number may be stored, so 2, 2.0 and 3 pass and 1.9 doesn't.
  if (protocol->to_number<double>() < 2) return std::nullopt;
  const boost::json::value* extensions = offer.if_contains("extensions");
  if (extensions == nullptr || !extensions->is_array()) return std::nullopt;
  bool named = false;
  for (const boost::json::value& entry : extensions->get_array()) {
    named = named || (entry.is_string() && entry.get_string() == name);
  }
  if (!named) return std::nullopt;
  return std::move(document.get_object());
}

}  // namespace

std::optional<BatchItemsOffer> batchItemsOffered(const GetOutcome& discovery) {
  const std::optional<boost::json::object> document = documentOffering(discovery, "batch-items");
  if (!document) return std::nullopt;
  // The references and pointers below point into `document`, which must therefore live until the
  // values are copied out.
  const boost::json::object& offer = *document;
  const boost::json::value* limits = offer.if_contains("batchItems");
  if (limits == nullptr || !limits->is_object()) return std::nullopt;
  const std::optional<std::size_t> maxRecords =
      positiveCount(limits->get_object().if_contains("maxRecords"));
  const std::optional<std::size_t> maxBodyBytes =
      positiveCount(limits->get_object().if_contains("maxBodyBytes"));
  // Both limits are required: a maxRecords of 0 drops the whole offer, even beside a valid
  // maxBodyBytes.
  if (!maxRecords || !maxBodyBytes) return std::nullopt;
  BatchItemsOffer batches{*maxRecords, *maxBodyBytes, {}};
  batches.encodings = codingsOf(limits->get_object().if_contains("encodings"));
  return batches;
}

std::optional<IncrementalListsOffer> incrementalListsOffered(const GetOutcome& discovery) {
  const std::optional<boost::json::object> document =
      documentOffering(discovery, "incremental-lists");
  if (!document) return std::nullopt;
  const boost::json::value* lists = document->if_contains("incrementalLists");
  if (lists == nullptr || !lists->is_object()) return std::nullopt;
  return IncrementalListsOffer{codingsOf(lists->get_object().if_contains("encodings"))};
}

std::optional<PushedItemsOffer> pushedItemsOffered(const GetOutcome& discovery) {
  // Pushed items travel with incremental lists, so "pushed-items" named without a usable
  // incremental offer counts for nothing.
  if (!incrementalListsOffered(discovery)) return std::nullopt;
  const std::optional<boost::json::object> document = documentOffering(discovery, "pushed-items");
  if (!document) return std::nullopt;
  const boost::json::value* limits = document->if_contains("pushedItems");
  if (limits == nullptr || !limits->is_object()) return std::nullopt;
  const std::optional<std::size_t> maxRecords =
      positiveCount(limits->get_object().if_contains("maxRecords"));
  const std::optional<std::size_t> maxBytes =
      positiveCount(limits->get_object().if_contains("maxBytes"));
  if (!maxRecords || !maxBytes) return std::nullopt;
  return PushedItemsOffer{*maxRecords, *maxBytes};
}

ExtensionsOffer askForExtensions(Transport& tr, const ServiceConfiguration& settings) {
  if (!settings.ProtocolExtensions) return {};
  const GetOutcome discovery =
      tr.get("https://" + settings.ServiceAddress + std::string(kExtensionsPath));
  return ExtensionsOffer{batchItemsOffered(discovery), incrementalListsOffered(discovery),
                         pushedItemsOffered(discovery)};
}

ExtensionsDiscovery::ExtensionsDiscovery(Transport& tr, const ServiceConfiguration& settings) {
  if (!settings.ProtocolExtensions) return;
  // The async policy matters: a deferred task would never report ready to answeredWithin(). The
  // destructor of a future from std::async blocks until the task ends.
  answer_ =
      std::async(std::launch::async, [&tr, &settings] { return askForExtensions(tr, settings); });
}

std::optional<ExtensionsOffer> ExtensionsDiscovery::answeredWithin(std::chrono::milliseconds wait) {
  // get() may be called only once and leaves the future invalid, hence the copy in offer_ and the
  // valid() test before waiting. After a timeout the future is untouched, so a later call can
  // still collect the answer.
  if (!offer_ && answer_.valid() && answer_.wait_for(wait) == std::future_status::ready) {
    offer_ = answer_.get();
  }
  return offer_;
}

std::optional<ExtensionsOffer> ExtensionsDiscovery::answered() {
  if (!offer_ && answer_.valid()) offer_ = answer_.get();
  return offer_;
}

}  // namespace repl::client
