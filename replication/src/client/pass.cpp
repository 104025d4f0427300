#include "client/pass.h"

#include <variant>

#include "client/check_error.h"
#include "client/decode.h"
#include "client/item_path.h"
#include "client/record_text.h"
#include "client/store.h"
#include "common/failure.h"

namespace repl::client {

namespace {

std::string serverUrl(const ServiceConfiguration& settings, std::string_view path) {
  return "https://" + settings.ServiceAddress + std::string(path);
}

}  // namespace

void syncAll(Transport& tr, ServiceConfiguration settings, const ReportSink& sink) {
  SyslogWriter log(std::string(kSyslogTag), sink.socketPaths);
  // The recovery step runs before the writer above is closed.
  recoverAndLog(
      kSyslogTag,
      [&] {
        forEachKind([&]<class R>(std::type_identity<R>) {
          log.send(Severity::kInformational, RecordTraits<R>::kProgressReport);
          syncItems(tr, settings, AnyRecord(R{}), RecordTraits<R>::kListPath,
                    RecordTraits<R>::kItemPathPrefix, sink);
        });
      },
      sink.socketPaths);
}

MaybeError syncItems(Transport& tr, const ServiceConfiguration& settings, const AnyRecord& it,
                     std::string_view queryListUrl, std::string_view queryUrl,
                     const ReportSink& sink) {
  SyslogWriter log(std::string(kSyslogTag), sink.socketPaths);

  GetOutcome list = tr.get(serverUrl(settings, queryListUrl));
  checkError(list.requestError, "syncItems Get");
  checkError(list.readError, "syncItems ReadAll");
  std::vector<boost::json::object> objects =
      checkError(decodeListBody(list.body), "syncItems Unmarshal");
  list.body.clear();

  for (const boost::json::object& object : objects) {
    AnyRecord target = mapToStruct(object, it);
    if (itemExists(target, settings)) continue;
    std::string targetText = recordText(target);
    log.send(Severity::kInformational, "Item " + std::string(reportName(target)) + " : " +
                                           targetText + " did not exist, syncing...");

    // A key or time without a path form fails the request for the item.
    std::string path =
        std::string(queryUrl) + checkError(itemPathKeys(target), "syncItems GetFull");
    GetOutcome item = tr.get(serverUrl(settings, path));
    checkError(item.requestError, "syncItems GetFull");
    checkError(item.readError, "syncWikis ReadFullBody");
    boost::json::object whole = checkError(decodeItemBody(item.body), "fullItem Unmarshal");
    AnyRecord fullItem = mapToStruct(whole, it);

    log.send(Severity::kDebug, "Saving item " + targetText);
    saveItem(fullItem, settings);
  }
  return std::nullopt;
}

}  // namespace repl::client
