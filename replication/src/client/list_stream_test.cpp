#include "client/list_stream.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace repl::client {
namespace {

// Elements whose texts hold quotes and backslashes (escaped) at every place
// within and across eight-byte spans, split at every place by the parts the
// list arrives in: each element comes out whole, as its own text.
TEST(ListStreamTest, ElementsSplitWhereverQuotesAndBackslashesFall) {
  std::vector<std::string> elements;
  for (std::size_t at = 0; at < 20; ++at) {
    std::string plain(24, 'x');
    std::string quoted = plain, slashed = plain, both = plain;
    quoted.replace(at, 1, "\\\"");
    slashed.replace(at, 1, "\\\\");
    both.replace(at, 1, "\\\\\\\"");
    elements.push_back(R"({"Title":")" + quoted + R"(","Status":")" + slashed + R"("})");
    elements.push_back(R"({"T\"it]le,":")" + both + R"(", "Path" : "}]" })");
  }
  elements.push_back("null");
  elements.push_back("{}");
  std::string list = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) list += (i ? ", " : "") + elements[i];
  list += "]";

  // Kept in memory, in the file from the first record, and from the middle.
  for (std::size_t memoryBytes : {std::size_t{4} << 20, std::size_t{0}, list.size() / 2}) {
    for (std::size_t step = 1; step <= 17; ++step) {
      SCOPED_TRACE("parts of " + std::to_string(step) + ", " + std::to_string(memoryBytes) +
                   " bytes in memory");
      ListStream stream(ListStream::Keeping::kWhole, {.memoryBytes = memoryBytes, .directory = {}});
      for (std::size_t at = 0; at < list.size(); at += step) {
        stream.write(std::string_view(list).substr(at, step));
      }
      ASSERT_TRUE(stream.finish().ok());
      ASSERT_TRUE(stream.keepingFailure().ok());
      ASSERT_EQ(stream.publishedCount(), elements.size());
      const RunTexts all = stream.waitForRun(0, elements.size());
      ASSERT_TRUE(all.failure.ok());
      EXPECT_EQ(all.texts, std::vector<std::string_view>(elements.begin(), elements.end()));
      // A run from anywhere, read back alone.
      const RunTexts some = stream.waitForRun(7, 3);
      EXPECT_EQ(some.texts,
                std::vector<std::string_view>(elements.begin() + 7, elements.begin() + 10));
      // Past the end (as the readers ahead ask), nothing.
      EXPECT_TRUE(stream.waitForRun(elements.size() + 5, 3).texts.empty());
    }
  }
}

// The descriptors of this process open on a file in `directory`.
std::vector<int> descriptorsIn(const std::filesystem::path& directory) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind(directory.string() + "/", 0) == 0) {
      found.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return found;
}

std::string longList(std::size_t records, const std::function<std::string(std::size_t)>& element) {
  std::string list = "[";
  for (std::size_t i = 0; i < records; ++i) list += (i ? "," : "") + element(i);
  return list + "]";
}

// Kept whole past its memory bound, a list's texts go to a file that has no
// name and that only this user can read, and come back run by run while the
// list still arrives, as a reader ahead of the pass reads them; the file
// goes once they are read no more.
TEST(ListStreamTest, KeptWholePastTheBoundTextsComeBackFromAnUnnamedFile) {
  constexpr std::size_t kRecords = 20000, kRun = 5000;
  auto element = [](std::size_t i) {
    return R"({"Title":"t)" + std::to_string(i) + R"(\"q\"","Status":"s"})";
  };
  const std::string list = longList(kRecords, element);
  testing::TempDir directory;
  {
    ListStream stream(ListStream::Keeping::kWhole,
                      {.memoryBytes = 64 << 10, .directory = directory.path().string()});
    std::vector<std::string> misread;
    std::thread reader([&] {
      for (std::size_t begin = 0; begin < kRecords; begin += kRun) {
        const RunTexts run = stream.waitForRun(begin, kRun);
        if (!run.failure.ok() || run.texts.size() != kRun) misread.push_back("short run");
        for (std::size_t i = 0; i < run.texts.size(); ++i) {
          if (run.texts[i] != element(begin + i)) misread.push_back(std::string(run.texts[i]));
        }
      }
    });
    for (std::size_t at = 0; at < list.size(); at += 4096) {
      stream.write(std::string_view(list).substr(at, 4096));
    }
    const std::vector<int> open = descriptorsIn(directory.path());
    const Status judged = stream.finish();
    reader.join();
    ASSERT_TRUE(judged.ok()) << judged.error().text;
    EXPECT_TRUE(misread.empty()) << misread.front();
    EXPECT_TRUE(stream.keepingFailure().ok());

    ASSERT_EQ(open.size(), 1u);
    struct stat status {};
    ASSERT_EQ(::fstat(open.front(), &status), 0);
    EXPECT_EQ(status.st_nlink, 0u);                       // no name anywhere
    EXPECT_EQ(status.st_mode & (S_IRWXG | S_IRWXO), 0u);  // nobody else's
    EXPECT_GT(status.st_size, 64 << 10);
    EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
    // Read no more (as when its kind ends), the file goes before the stream.
    stream.discard();
    EXPECT_TRUE(descriptorsIn(directory.path()).empty());
    EXPECT_TRUE(stream.waitForRun(0, kRun).texts.empty());
  }
}

// A file that can't be made, or that fails as it is written (here: past the
// process's file size limit, as on a full disk), leaves the list unkept: the
// records before stay, the download is broken off, the waiters get nothing
// more, and keepingFailure() says why.
TEST(ListStreamTest, AFileThatCantBeWrittenBreaksTheDownloadOff) {
  constexpr std::size_t kRecords = 4000;
  auto element = [](std::size_t i) {
    return R"({"Title":")" + std::string(200, 'a') + std::to_string(i) + R"("})";
  };
  const std::string list = longList(kRecords, element);
  testing::TempDir directory;
  struct Case {
    std::string name;
    std::string directory;
    std::string failure;  // the start of keepingFailure()'s text
    rlim_t fileLimit;
  };
  const std::vector<Case> cases = {
      {"no such directory", (directory.path() / "missing").string(), "spool file in ",
       RLIM_INFINITY},
      {"writes refused", directory.path().string(), "spool file write: ", 256 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListStream stream(ListStream::Keeping::kWhole,
                      {.memoryBytes = 32 << 10, .directory = c.directory});
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Past the limit a write fails (EFBIG) rather than raising SIGXFSZ.
    void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before;
    limited.rlim_cur = std::min(c.fileLimit, before.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::size_t written = 0;
    for (; written < list.size() && !stream.abandoned(); written += 4096) {
      stream.write(std::string_view(list).substr(written, 4096));
    }
    (void)stream.finish();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);

    EXPECT_LT(written, list.size());
    ASSERT_FALSE(stream.keepingFailure().ok());
    EXPECT_EQ(stream.keepingFailure().error().text.rfind(c.failure, 0), 0u)
        << stream.keepingFailure().error().text;
    const RunTexts kept = stream.waitForRun(0, kRecords);
    EXPECT_TRUE(kept.failure.ok());
    EXPECT_GT(kept.texts.size(), 0u);
    EXPECT_LT(kept.texts.size(), kRecords);
    for (std::size_t i = 0; i < kept.texts.size(); ++i) ASSERT_EQ(kept.texts[i], element(i));
  }
}

// Released, a list far longer than the bound is held only up to it: the
// writer waits until the reader releases what it is done with, and a reader
// that stops keeping lets the rest be checked only; either way the whole
// text is judged as it would be kept whole.
TEST(ListStreamTest, ReleasedTextsAreHeldOnlyUpToTheBound) {
  constexpr std::size_t kRecords = 60000, kRun = 5000;
  const std::string title(280, 't');
  auto element = [&](std::size_t i) {
    return R"({"Title":")" + title + R"(","Index":")" + std::to_string(i) + R"("})";
  };
  std::string list = "[";
  for (std::size_t i = 0; i < kRecords; ++i) list += (i ? "," : "") + element(i);
  list += "]";
  constexpr std::size_t kPart = 16384;
  auto writeAll = [&](ListStream& stream) {
    for (std::size_t at = 0; at < list.size(); at += kPart) {
      stream.write(std::string_view(list).substr(at, kPart));
    }
    return stream.finish();
  };
  // How many records are published once the writer has had time to run on.
  auto settled = [](ListStream& stream) {
    std::size_t last = 0;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::size_t now = stream.publishedCount();
      if (now == last && now > 0) break;
      last = now;
    }
    return stream.publishedCount();
  };
  const std::size_t bound = ListStream::kMaxUnreleasedRecords + kPart / title.size() + 1;

  {
    SCOPED_TRACE("released run by run");
    ListStream stream(ListStream::Keeping::kReleased);
    Status judged = Error{"not judged"};
    std::thread writer([&] { judged = writeAll(stream); });
    EXPECT_LE(settled(stream), bound);
    for (std::size_t begin = 0; begin < kRecords; begin += kRun) {
      const std::vector<std::string_view> run = stream.waitForRun(begin, kRun).texts;
      ASSERT_EQ(run.size(), kRun);
      EXPECT_EQ(run.front(), element(begin));
      EXPECT_EQ(run.back(), element(begin + kRun - 1));
      stream.release(begin + kRun);
      EXPECT_LE(stream.publishedCount(), begin + kRun + bound);
    }
    writer.join();
    EXPECT_TRUE(judged.ok());
    EXPECT_TRUE(stream.waitForRun(kRecords, kRun).texts.empty());
  }
  {
    SCOPED_TRACE("kept no more after the first run");
    ListStream stream(ListStream::Keeping::kReleased);
    std::string broken = list;
    broken.back() = ',';  // no list: judged only at its end
    list.swap(broken);
    Status judged;
    std::thread writer([&] { judged = writeAll(stream); });
    ASSERT_EQ(stream.waitForRun(0, kRun).texts.size(), kRun);
    EXPECT_LE(settled(stream), bound);
    stream.stopKeeping();
    writer.join();
    list.swap(broken);
    ASSERT_FALSE(judged.ok());
    EXPECT_LE(stream.publishedCount(), bound);
  }
  {
    SCOPED_TRACE("abandoned while the writer waits");
    ListStream stream(ListStream::Keeping::kReleased);
    std::thread writer([&] { (void)writeAll(stream); });
    EXPECT_LE(settled(stream), bound);
    stream.abandon();
    writer.join();  // returns: the transport would break the answer off now
  }
}

}  // namespace
}  // namespace repl::client
