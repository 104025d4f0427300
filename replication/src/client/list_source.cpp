#include "client/list_source.h"

#include <algorithm>
#include <deque>

#include "client/check_error.h"
#include "client/client_metrics.h"
#include "client/labels.h"

namespace repl::client {
namespace {

// Waits for the download to end and raises its failure.
void judge(ListPrefetch::Download& download) {
  download.wait();
  checkError(download.outcome.requestError, labels::kListRequest);
  // A whole list whose text couldn't be kept was broken off for it: read
  // no further, for the reason the client has.
  checkError(download.list.keepingFailure(), labels::kListRead);
  checkError(download.outcome.readError, labels::kListRead);
  checkError(download.unlisted, labels::kListDecode);
}

class WholeList : public ListSource {
 public:
  WholeList(Kind kind, ListPrefetch::Download& download) : kind_(kind), download_(download) {}
  // Nothing reads the list any more (whatever asked about it ahead went
  // first): its file goes now rather than with the pass.
  ~WholeList() override { download_.list.discard(); }

  ListStream& stream() override { return download_.list; }
  ListShape shape() const override { return {.readWholeFirst = true}; }

  void open() override {
    judge(download_);
    count_ = download_.list.publishedCount();
    clientMetrics().listed(kind_, count_);
  }

  std::vector<std::string_view> run(std::size_t begin, std::size_t count) override {
    // The texts of the runs before the last one are done with, as a
    // streamed list's: what was read back for them goes, and what is kept in
    // memory once they are all behind.
    if (runs_.size() == 2) runs_.pop_front();
    download_.list.release(lastBegin_);
    lastBegin_ = begin;
    RunTexts& texts = runs_.emplace_back(download_.list.waitForRun(begin, count));
    checkError(texts.failure, labels::kListRead);
    end_ = begin + texts.texts.size();
    return texts.texts;
  }
  bool ended() const override { return end_ >= count_; }
  bool runReady(std::size_t, std::size_t) const override { return true; }

  void close(std::size_t end) override {
    runs_.clear();
    download_.list.release(end);
  }
  void recordUnmade() override {}

 private:
  const Kind kind_;
  ListPrefetch::Download& download_;
  std::size_t count_ = 0;  // records listed, once open
  std::size_t end_ = 0;    // of the last run taken
  std::size_t lastBegin_ = 0;
  // The last two runs taken, whose texts the pass may still use.
  std::deque<RunTexts> runs_;
};

class StreamedList : public ListSource {
 public:
  StreamedList(Kind kind, ListPrefetch::Download& download, bool sincePosition,
               std::optional<std::string>& position)
      : kind_(kind), download_(download), sincePosition_(sincePosition), position_(position) {}

  ListStream& stream() override { return download_.list; }
  ListShape shape() const override {
    return {.readWholeFirst = false, .sincePosition = sincePosition_};
  }

  void open() override {}

  std::vector<std::string_view> run(std::size_t begin, std::size_t count) override {
    // The runs before the last one are done with: every request of theirs
    // was taken or dropped, and nothing looks at their texts again.
    download_.list.release(lastBegin_);
    lastBegin_ = begin;
    std::vector<std::string_view> texts = download_.list.waitForRun(begin, count).texts;
    ended_ = texts.size() < count;
    return texts;
  }
  bool ended() const override { return ended_; }
  bool runReady(std::size_t begin, std::size_t count) const override {
    return download_.list.runPublished(begin, count);
  }

  void close(std::size_t end) override {
    judgeWhole();
    // Nothing of the list is looked at again: its last texts go now.
    download_.list.release(end);
  }
  void recordUnmade() override {
    download_.list.stopKeeping();
    judgeWhole();
  }
  const PushedItems* pushedItems() const override {
    return download_.pushed ? &*download_.pushed : nullptr;
  }

 private:
  void judgeWhole() {
    judge(download_);
    clientMetrics().listed(kind_, download_.list.publishedCount());
    position_ = download_.position;
  }

  const Kind kind_;
  ListPrefetch::Download& download_;
  const bool sincePosition_;
  std::optional<std::string>& position_;
  bool ended_ = false;
  std::size_t lastBegin_ = 0;  // of the last run taken
};

}  // namespace

std::unique_ptr<ListSource> wholeList(Kind kind, ListPrefetch::Download& download) {
  return std::make_unique<WholeList>(kind, download);
}

std::unique_ptr<ListSource> streamedList(Kind kind, ListPrefetch::Download& download,
                                         bool sincePosition, std::optional<std::string>& position) {
  return std::make_unique<StreamedList>(kind, download, sincePosition, position);
}

}  // namespace repl::client
