#include "client/extensions.h"

#include <boost/json.hpp>
#include <cmath>
#include <string>

namespace repl::client {
namespace {

// A whole number of at least 1, as any JSON number may write it.
std::optional<std::size_t> positiveCount(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64() && value->get_uint64() >= 1) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 1) return value->get_int64();
  if (value->is_double()) {
    const double number = value->get_double();
    if (number >= 1 && number < 1e18 && std::floor(number) == number) {
      return static_cast<std::size_t>(number);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<BatchItemsOffer> batchItemsOffered(const GetOutcome& discovery) {
  if (discovery.requestError || discovery.readError || discovery.status != 200) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value document = boost::json::parse(discovery.body, ec);
  if (ec || !document.is_object()) return std::nullopt;
  const boost::json::object& offer = document.get_object();
  const boost::json::value* protocol = offer.if_contains("protocol");
  if (protocol == nullptr || !protocol->is_number()) return std::nullopt;
  if (protocol->to_number<double>() < 2) return std::nullopt;
  const boost::json::value* extensions = offer.if_contains("extensions");
  if (extensions == nullptr || !extensions->is_array()) return std::nullopt;
  bool batchItems = false;
  for (const boost::json::value& name : extensions->get_array()) {
    batchItems = batchItems || (name.is_string() && name.get_string() == "batch-items");
  }
  if (!batchItems) return std::nullopt;
  const boost::json::value* limits = offer.if_contains("batchItems");
  if (limits == nullptr || !limits->is_object()) return std::nullopt;
  const std::optional<std::size_t> maxRecords =
      positiveCount(limits->get_object().if_contains("maxRecords"));
  const std::optional<std::size_t> maxBodyBytes =
      positiveCount(limits->get_object().if_contains("maxBodyBytes"));
  if (!maxRecords || !maxBodyBytes) return std::nullopt;
  return BatchItemsOffer{*maxRecords, *maxBodyBytes};
}

std::optional<BatchItemsOffer> askForBatchItems(Transport& tr,
                                                const ServiceConfiguration& settings) {
  if (!settings.ProtocolExtensions) return std::nullopt;
  return batchItemsOffered(
      tr.get("https://" + settings.ServiceAddress + std::string(kExtensionsPath)));
}

}  // namespace repl::client
