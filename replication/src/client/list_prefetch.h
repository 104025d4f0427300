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
// the memory they hold. Each download is one thread of its own.
//
// A list of the protocol's extension is asked for with the content codings
// the transport undoes, its text released as the pass works through it
// (client/list_stream.h), and its position read from its answer's head; an
// incremental list refused (409) is asked for again in full at once, and one
// the server has no room to stream (503) is read over its kind's base list
// route at once, keeping the position it was asked since. Such a
// list's download waits for the pass once it holds its bound, and the server
// gives up on a list that isn't read for a while: so a full list of the
// extension asked for ahead is asked for only once every list before it has
// arrived whole (or the pass takes it), never while the pass may still be
// busy with lists before those; an incremental list, short, is asked for at
// once.
//
// The pass's thread calls take(); the destructor abandons the downloads
// still under way and waits for them. The transports must outlive the
// ListPrefetch and be used by nothing else meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/list_stream.h"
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
    // The extension's list: its kind's base list route, read instead when
    // the server has no room to stream it (503), and the position it is
    // asked since, which is then kept.
    std::string baseUrl;
    std::optional<std::string> since;
  };

  // One download under way or done.
  struct Download {
    explicit Download(ListStream::Keeping keeping) : list(keeping) {}
    ListStream list;
    GetOutcome outcome;  // set once done
    Status unlisted;     // what finish() said, once done
    // The extension's list, once done: the position its answer named (when
    // in the protocol's form; after a 503, the one it was asked since), and
    // whether an incremental list was refused and the full list read instead.
    std::optional<std::string> position;
    bool refused = false;
    std::thread thread;
    // Waits until the list is whole (or broke off).
    void wait() {
      if (thread.joinable()) thread.join();
    }
  };

  // `requests` in the order of the pass; `transports` has one more than
  // `ahead`.
  ListPrefetch(std::vector<Request> requests, std::vector<Transport*> transports);
  ~ListPrefetch();
  ListPrefetch(const ListPrefetch&) = delete;
  ListPrefetch& operator=(const ListPrefetch&) = delete;

  // Starts the download of list `index` and those of the next ones up to
  // `ahead` beyond it, each unless it was.
  void askFrom(std::size_t index);
  // The download of list `index` (taken in order, each once), after
  // askFrom(index).
  Download& take(std::size_t index);

 private:
  void start(std::size_t index);
  void run(std::size_t index, Download& download, Transport& transport, const Request& request);
  // Waits until list `index` may be asked for; false once the downloads are
  // given up.
  bool mayAsk(std::size_t index);
  void ended(std::size_t index);

  const std::vector<Request> requests_;
  Mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> ended_ GUARDED_BY(mutex_);  // by index: the download is over
  std::vector<bool> taken_ GUARDED_BY(mutex_);  // by index: the pass took it
  bool stopping_ GUARDED_BY(mutex_) = false;
  const std::vector<Transport*> transports_;
  std::vector<std::unique_ptr<Download>> downloads_;  // by index; empty until started
};

}  // namespace repl::client
