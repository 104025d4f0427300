// The lists of one pass, asked for ahead: while the pass works on one kind,
// the lists of the next kinds already download and decode, each on a
// connection of its own, so that the server works on several at once. The
// pass still takes them one kind after another, and what it does with each,
// its reports and its failures, stay where they were: a list asked for ahead
// is judged only when its kind's turn comes. (A list asked for ahead reads
// the source as it was a little earlier, as any list may; and when the pass
// ends on a failure, the lists asked for beyond it were asked for in vain.)
//
// At most `ahead` lists are asked for beyond the kind at hand, which bounds
// the memory they hold, but for those asked for at once: incremental lists,
// short, are all asked for with the first, each on a connection of its own
// where there are enough, so that a pass with nothing new costs one round
// trip. Each download is one thread of its own.
//
// A list of the protocol's extension is asked for with the content codings
// the transport undoes, its text released as the pass works through it
// (client/list_stream.h), and its position read from its answer's head; an
// incremental list refused (409) is asked for again in full at once; one the
// server has no room to stream (503), and an answer without a position (a
// server that no longer offers the extension answers "ALIVE": no list of
// the extension), are read over the kind's base list route at once, keeping
// the position it was asked since. Such a
// list's download waits for the pass once it holds its bound, and the server
// gives up on a list that isn't read for a while: so a full list of the
// extension asked for ahead is asked for only once every list before it has
// arrived whole (or the pass takes it), never while the pass may still be
// busy with lists before those (its connection is made meanwhile); an
// incremental list, short, is asked for at once.
//
// The owner may let the full lists go without waiting for those before them
// (askAhead()), as a pass does while it finds its target in step: each is
// then asked for as soon as it is among the `ahead` beyond the list last
// taken, so that the server streams the largest side by side. Such a
// list may wait unread for as long as the pass spends on the kinds before
// it, which the server doesn't wait for: so a list asked for ahead and not
// taken within `giveUpAfter` of being asked (well within the server's grace)
// is given up, its connection closed; and one that ended other than whole
// before it was taken (given up, cut, answered 503 or as by a server without
// the extension, or failed) is dropped when it is taken and asked for again
// then, as it would have been without asking ahead. A list given up is never
// judged, its position never taken, nothing reported for it; one that is
// taken while still arriving is what it would have been.
//
// The pass's thread calls askFrom(), askAhead() and take(); the destructor
// abandons the downloads still under way and waits for them. The transports
// must outlive the ListPrefetch and be used by nothing else meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/list_stream.h"
#include "client/pushed_items.h"
#include "client/transport.h"
#include "common/status.h"
#include "common/thread_annotations.h"

namespace repl::client {

class ListPrefetch {
 public:
  // One list to ask for.
  struct Request {
    std::string url;
    bool extension = false;        // the extension's list route
    std::string fullUrl;           // for an incremental list: its kind's full list
    bool waitsForEarlier = false;  // asked for only once the lists before it are in
    bool atOnce = false;           // asked for with the first list, whatever `ahead`
    // The server's liveness route: a list that waits for earlier ones first
    // makes its connection with it, so that it is asked for as soon as they
    // are in (and a later pass finds the connection made).
    std::string liveness;
    // The extension's list: its kind's base list route, read instead when
    // the server has no room to stream it (503) or the answer is no list of
    // the extension, and the position it is asked since, which is then kept.
    std::string baseUrl;
    std::optional<std::string> since;
    // An incremental list asked with the items of its records within the
    // server's bounds (client/pushed_items.h).
    std::optional<PushedItemsOffer> pushedItems;
  };

  // One download under way or done.
  struct Download {
    Download(ListStream::Keeping keeping, WholeListLimits whole)
        : list(keeping, std::move(whole)) {}
    ListStream list;
    // Where an incremental list asked with its items is read first; made
    // before the download starts.
    std::optional<PushedItems> pushed;
    GetOutcome outcome;  // set once done
    Status unlisted;     // what finish() said, once done
    // The extension's list, once done: the position its answer named (when
    // in the protocol's form; after a 503, the one it was asked since), and
    // whether an incremental list was refused and the full list read instead.
    std::optional<std::string> position;
    bool refused = false;
    // Whether the extension's list route answered as a server without it.
    bool notOffered = false;
    std::thread thread;
    // Waits until the list is whole (or broke off).
    void wait() {
      if (thread.joinable()) thread.join();
    }
  };

  // `requests` in the order of the pass; list i goes on transport i modulo
  // their number. A base list is kept whole within `whole`.
  ListPrefetch(std::vector<Request> requests, std::vector<Transport*> transports, std::size_t ahead,
               std::chrono::steady_clock::duration giveUpAfter, WholeListLimits whole = {});
  ~ListPrefetch();
  ListPrefetch(const ListPrefetch&) = delete;
  ListPrefetch& operator=(const ListPrefetch&) = delete;

  // Starts the download of list `index`, those of the next ones up to
  // `ahead` beyond it and those asked for at once, each unless it was.
  void askFrom(std::size_t index);
  // From now on, where each list has a connection of its own, a list
  // started waits no more for the lists before it (those waiting go now).
  void askAhead();
  // The download of list `index` (taken in order, each once), after
  // askFrom(index); asked for again first where it was asked for ahead and
  // didn't end whole.
  Download& take(std::size_t index);
  // Whether some list was refused its position (409) or answered as by a
  // server without the extension: what the server offered has changed.
  bool offerChanged() const { return offerChanged_; }

 private:
  void start(std::size_t index);
  void run(std::size_t index, Download& download, Transport& transport, const Request& request);
  // Gives up each list asked for ahead that has waited for its turn too
  // long; on a thread of its own.
  void watchAhead();
  // Waits until list `index` may be asked for: never once the downloads are
  // given up; ahead, before the lists it waits for are in (from then on it
  // is watched). Whether it may be asked for now.
  enum class Ask { kNever, kNow, kAhead };
  Ask mayAsk(std::size_t index);
  // Whether every list before `index` has ended.
  bool earlierIn(std::size_t index) const REQUIRES(mutex_);
  bool mayAskNow(std::size_t index);
  // `whole`: the extension's list with its position, its text a list.
  void ended(std::size_t index, bool whole);

  const std::vector<Request> requests_;
  Mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> ended_ GUARDED_BY(mutex_);  // by index: the download is over
  std::vector<bool> taken_ GUARDED_BY(mutex_);  // by index: the pass took it
  // By index: asked for ahead and not taken yet, since when; and whether
  // it was given up, or ended other than whole.
  std::vector<std::optional<std::chrono::steady_clock::time_point>> askedAhead_ GUARDED_BY(mutex_);
  std::vector<bool> givenUp_ GUARDED_BY(mutex_);
  std::vector<bool> notWhole_ GUARDED_BY(mutex_);
  bool allAhead_ GUARDED_BY(mutex_) = false;  // askAhead() was called
  bool stopping_ GUARDED_BY(mutex_) = false;
  const std::chrono::steady_clock::duration giveUpAfter_;
  std::thread watcher_;  // once a list is asked for ahead
  const std::vector<Transport*> transports_;
  const std::size_t ahead_;
  const WholeListLimits whole_;
  std::vector<std::unique_ptr<Download>> downloads_;  // by index; empty until started
  std::atomic<bool> offerChanged_ = false;
};

}  // namespace repl::client
