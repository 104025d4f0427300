// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away. It is world-readable and
// traversable so that a database cluster run by another user can live in a
// subdirectory.
// Not thread-safe: one owner; writing distinct files from several threads is fine.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace repl::testing {

class TempDir {
 public:
  // Creates the directory; throws std::runtime_error when it cannot.
  explicit TempDir(std::string_view prefix = "repltest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `relative` inside the directory (creating parent
  // directories) and returns the full path.
  std::string write(const std::string& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace repl::testing
