/*
 * Builds one table of KindInfo entries at compile time from the record traits, so that a kind
 * known only at run time gives its texts by an array lookup. visitKind turns a Kind into its
 * record type, infoOf copies that type's trait constants into an entry, and kindInfo indexes the
 * finished table by the enum's value.
 */
#include "common/kind.h"

namespace repl {
namespace {

template <class T>
constexpr std::string_view bytesMemberOf() {
  // The requires test lets a traits type leave this constant out; its kind then gets an empty view
  // instead of failing to compile.
  if constexpr (requires { T::kBytesMember; }) return T::kBytesMember;
  return {};
}

template <class T>
constexpr std::string_view bytesInsertOf() {
  if constexpr (requires { T::kBytesInsertStatement; }) return T::kBytesInsertStatement;
  return {};
}

template <class R>
constexpr KindInfo infoOf() {
  using T = RecordTraits<R>;
  return KindInfo{
      .name = T::kName,
      .reportName = T::kReportName,
      .table = T::kTable,
      .listQuery = T::kListQuery,
      .incrementalListQuery = T::kIncrementalListQuery,
      .itemQuery = T::kItemQuery,
      .itemValuesInBinary = T::kItemValuesInBinary,
      .batchItemQuery = T::kBatchItemQuery,
      .itemPattern = T::kItemPattern,
      .timeLabel = T::kTimeLabel,
      .existsQuery = T::kExistsQuery,
      .existsParamCount = T::kExistsParams.size(),
      .insertStatement = T::kInsertStatement,
      .bytesMember = bytesMemberOf<T>(),
      .bytesInsertStatement = bytesInsertOf<T>(),
      .progressReport = T::kProgressReport,
      .listPath = T::kListPath,
      .itemPathPrefix = T::kItemPathPrefix,
      .batchItemsPath = T::kBatchItemsPath,
      .listsPath = T::kListsPath,
  };
}

constexpr std::array<KindInfo, kKindCount> kInfos = [] {
  std::array<KindInfo, kKindCount> infos{};
  for (Kind kind : kKinds) {
    // Placed by the kind's own value, which is the index kindInfo uses later.
    infos[static_cast<std::size_t>(kind)] =
        visitKind(kind, []<class R>(std::type_identity<R>) { return infoOf<R>(); });
  }
  return infos;
}();

}  // namespace

AnyRecord emptyRecord(Kind kind) {
  return visitKind(kind, []<class R>(std::type_identity<R>) { return AnyRecord(R{}); });
}

const KindInfo& kindInfo(Kind kind) { return kInfos[static_cast<std::size_t>(kind)]; }

}  // namespace repl
