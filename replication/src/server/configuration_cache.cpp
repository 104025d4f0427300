#include "server/configuration_cache.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "server/server_metrics.h"

namespace repl::server {

namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool ConfigurationCache::Signature::operator==(const Signature& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

std::optional<ConfigurationCache::Signature> ConfigurationCache::settledSignature() const {
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A time in the future (a clock set back) is never settled either.
  const std::time_t latest = std::max(status.st_mtim.tv_sec, status.st_ctim.tv_sec);
  if (latest > now.tv_sec - unsettled_.count()) return std::nullopt;
  return Signature{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

StatusOr<std::shared_ptr<const ServiceConfiguration>> ConfigurationCache::current() const {
  std::optional<Signature> signature = settledSignature();
  {
    MutexLock lock(mutex_);
    if (signature && signature_ == signature) return settings_;
  }
  auto settings = std::make_shared<ServiceConfiguration>();
  Status error = loadConfiguration(path_, *settings);
  serverMetrics().configurationRead(error.ok());
  if (!error.ok()) return error.error();
  // Kept only when the file was settled before it was read and is still the
  // same after, so the settings read are the ones the signature names.
  const bool unchanged = signature && settledSignature() == signature;
  MutexLock lock(mutex_);
  if (unchanged) {
    signature_ = signature;
    settings_ = settings;
  } else {
    signature_.reset();
    settings_.reset();
  }
  return std::shared_ptr<const ServiceConfiguration>(std::move(settings));
}

}  // namespace repl::server
