#include "server/configuration_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "testsupport/temp_dir.h"

namespace repl::server {
namespace {

using namespace std::chrono_literals;

std::string settingsNaming(const std::string& database) {
  return R"({"DBName":")" + database + R"(","DBUser":"u"})";
}

// The database name the cache gives now, or the error's text.
std::string nameNow(const ConfigurationCache& cache) {
  StatusOr<std::shared_ptr<const ServiceConfiguration>> settings = cache.current();
  return settings ? settings.value()->DBName : "error: " + settings.error().text;
}

// Sets both of the file's times a day back; its change time becomes now.
void ageFile(const std::string& path) {
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  timespec times[2] = {status.st_atim, status.st_mtim};
  times[0].tv_sec -= 86400;
  times[1].tv_sec -= 86400;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every change of the file reaches the next call, however it was made and
// however little it changed, whether the times can tell (a settled file)
// or not (one changed within the clock's tick).
TEST(ConfigurationCacheTest, EveryChangeReachesTheNextCall) {
  testing::TempDir dir;
  const std::string path = dir.write("server.json", settingsNaming("aaaa"));
  for (std::chrono::seconds unsettled : {3s, 0s}) {
    SCOPED_TRACE("unsettled for " + std::to_string(unsettled.count()) + " s");
    ConfigurationCache cache(path, unsettled);
    dir.write("server.json", settingsNaming("aaaa"));
    EXPECT_EQ(nameNow(cache), "aaaa");
    EXPECT_EQ(nameNow(cache), "aaaa");

    // Rewritten in place at once, with the same size.
    if (unsettled == 0s) std::this_thread::sleep_for(20ms);  // past the clock's tick
    dir.write("server.json", settingsNaming("bbbb"));
    EXPECT_EQ(nameNow(cache), "bbbb");

    // Rewritten with the same size and modification time: the change time
    // still tells.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    if (unsettled == 0s) std::this_thread::sleep_for(20ms);
    dir.write("server.json", settingsNaming("cccc"));
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(nameNow(cache), "cccc");

    // Replaced by another file with the same size and times.
    const std::string other = dir.write("next.json", settingsNaming("dddd"));
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(nameNow(cache), "dddd");

    // A file aged a day is no different.
    if (unsettled == 0s) std::this_thread::sleep_for(20ms);
    dir.write("server.json", settingsNaming("eeee"));
    ageFile(path);
    EXPECT_EQ(nameNow(cache), "eeee");
    EXPECT_EQ(nameNow(cache), "eeee");
  }
}

TEST(ConfigurationCacheTest, FileThatFailsFailsEachCallUntilItReads) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "server.json").string();
  ConfigurationCache cache(path, 0s);
  EXPECT_EQ(nameNow(cache).rfind("error: ReadFile: ", 0), 0u) << nameNow(cache);

  dir.write("server.json", R"({"DBName":"half)");
  EXPECT_EQ(nameNow(cache).rfind("error: Bad json: ", 0), 0u) << nameNow(cache);
  EXPECT_EQ(nameNow(cache).rfind("error: Bad json: ", 0), 0u);

  std::this_thread::sleep_for(20ms);
  dir.write("server.json", settingsNaming("whole"));
  EXPECT_EQ(nameNow(cache), "whole");

  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(nameNow(cache).rfind("error: ReadFile: ", 0), 0u) << nameNow(cache);
}

}  // namespace
}  // namespace repl::server
