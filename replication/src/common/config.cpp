#include "common/config.h"

#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace repl {

namespace {

namespace json = boost::json;

// Where a configuration key's value goes, and so which JSON form it must have.
using FieldSlot = std::variant<std::string ServiceConfiguration::*,
                               std::vector<std::string> ServiceConfiguration::*,
                               int64_t ServiceConfiguration::*, bool ServiceConfiguration::*>;

struct ConfigField {
  std::string_view name;
  FieldSlot slot;
};

constexpr std::array<ConfigField, 25> kConfigFields{{
    {"CAKeyFile", &ServiceConfiguration::CAKeyFile},
    {"MyCertificateFile", &ServiceConfiguration::MyCertificateFile},
    {"MyKeyFile", &ServiceConfiguration::MyKeyFile},
    {"ValidPeers", &ServiceConfiguration::ValidPeers},
    {"ServiceAddress", &ServiceConfiguration::ServiceAddress},
    {"DBUser", &ServiceConfiguration::DBUser},
    {"DBPassword", &ServiceConfiguration::DBPassword},
    {"DBName", &ServiceConfiguration::DBName},
    {"Interval", &ServiceConfiguration::Interval},
    {"FullPassEvery", &ServiceConfiguration::FullPassEvery},
    {"ProtocolExtensions", &ServiceConfiguration::ProtocolExtensions},
    {"MetricsAddress", &ServiceConfiguration::MetricsAddress},
    {"MaxStreams", &ServiceConfiguration::MaxStreams},
    {"SpoolMemoryBytes", &ServiceConfiguration::SpoolMemoryBytes},
    {"SpoolStreamBytes", &ServiceConfiguration::SpoolStreamBytes},
    {"SpoolTotalBytes", &ServiceConfiguration::SpoolTotalBytes},
    {"SpoolDirectory", &ServiceConfiguration::SpoolDirectory},
    {"AnswerMinimumRate", &ServiceConfiguration::AnswerMinimumRate},
    {"AnswerGraceSeconds", &ServiceConfiguration::AnswerGraceSeconds},
    {"SpoolHoldSeconds", &ServiceConfiguration::SpoolHoldSeconds},
    {"IdleConnectionSeconds", &ServiceConfiguration::IdleConnectionSeconds},
    {"MaxConnections", &ServiceConfiguration::MaxConnections},
    {"SourceConnections", &ServiceConfiguration::SourceConnections},
    {"SourceWaitSeconds", &ServiceConfiguration::SourceWaitSeconds},
    {"StateFile", &ServiceConfiguration::StateFile},
}};

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An exact match first; no two fields differ only in case, so a key that
// matches one ignoring case can only mean that one.
const ConfigField* findField(std::string_view key) {
  for (const ConfigField& field : kConfigFields) {
    if (field.name == key) return &field;
  }
  for (const ConfigField& field : kConfigFields) {
    if (equalIgnoringAsciiCase(field.name, key)) return &field;
  }
  return nullptr;
}

std::string_view formName(const FieldSlot& slot) {
  switch (slot.index()) {
    case 0:
      return "string";
    case 1:
      return "array of strings";
    case 2:
      return "int64";
    default:
      return "bool";
  }
}

// "-" and digits only: a fraction or an exponent is refused even when the
// value it writes is whole.
std::optional<int64_t> wholeNumber(std::string_view literal) {
  std::string_view digits = literal.starts_with('-') ? literal.substr(1) : literal;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, status] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (status != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return value;
}

// Receives the parser's events and applies each member of the top-level
// object to the record as it comes, so that of two equal keys the later one
// wins. A value of the wrong form is skipped and its error kept; the first
// such error is the outcome, unless the document itself is malformed.
class ConfigurationHandler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  explicit ConfigurationHandler(ServiceConfiguration& settings) : settings_(settings) {}

  const std::optional<std::string>& formError() const { return formError_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (frames_.empty()) {
      frames_.push_back(Frame::kMembers);
    } else {
      rejectValue("object");
      frames_.push_back(Frame::kSkipped);
    }
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (!frames_.empty() && frames_.back() == Frame::kMembers && field_ != nullptr &&
        field_->slot.index() == 1) {
      auto list = std::get<1>(field_->slot);
      (settings_.*list).clear();
      frames_.push_back(Frame::kPeers);
    } else {
      rejectValue("array");
      frames_.push_back(Frame::kSkipped);
    }
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    pending_.append(part.data(), part.size());
    if (frames_.back() == Frame::kMembers) field_ = findField(pending_);
    pending_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code&) {
    pending_.append(part.data(), part.size());
    if (inPeers()) {
      (settings_.*std::get<1>(field_->slot)).push_back(std::move(pending_));
    } else if (inMembers() && field_ != nullptr && field_->slot.index() == 0) {
      settings_.*std::get<0>(field_->slot) = std::move(pending_);
    } else {
      rejectValue("string");
    }
    pending_.clear();
    return true;
  }

  bool on_number_part(json::string_view part, json::error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(int64_t, json::string_view part, json::error_code&) { return onNumber(part); }
  bool on_uint64(uint64_t, json::string_view part, json::error_code&) { return onNumber(part); }
  bool on_double(double, json::string_view part, json::error_code&) { return onNumber(part); }

  bool on_bool(bool value, json::error_code&) {
    if (inMembers() && field_ != nullptr && field_->slot.index() == 3) {
      settings_.*std::get<3>(field_->slot) = value;
    } else {
      rejectValue("bool");
    }
    return true;
  }

  bool on_null(json::error_code&) {
    if (inPeers()) {
      // A null element is an empty name, as an element decoded from nothing.
      (settings_.*std::get<1>(field_->slot)).emplace_back();
    } else if (inMembers() && field_ != nullptr && field_->slot.index() == 1) {
      // A null list is no list at all, even after an earlier member set one.
      (settings_.*std::get<1>(field_->slot)).clear();
    }
    // A null string or number leaves the field as it was; a null document
    // leaves the whole record so.
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // What the values directly inside the innermost open container mean.
  enum class Frame { kMembers, kPeers, kSkipped };

  bool inMembers() const { return !frames_.empty() && frames_.back() == Frame::kMembers; }
  bool inPeers() const { return !frames_.empty() && frames_.back() == Frame::kPeers; }

  bool onNumber(json::string_view part) {
    pending_.append(part.data(), part.size());
    if (inMembers() && field_ != nullptr && field_->slot.index() == 2) {
      if (std::optional<int64_t> value = wholeNumber(pending_)) {
        settings_.*std::get<2>(field_->slot) = *value;
      } else {
        rejectValue("number " + pending_);
      }
    } else {
      rejectValue("number");
    }
    pending_.clear();
    return true;
  }

  // Records the first value whose form doesn't fit where it stands; a value
  // under an unknown key fits anywhere.
  void rejectValue(const std::string& what) {
    std::string error;
    if (frames_.empty()) {
      error = "json: cannot unmarshal " + what + " into value of type ServiceConfiguration";
    } else if (frames_.back() == Frame::kMembers) {
      if (field_ == nullptr) return;
      error = "json: cannot unmarshal " + what + " into field " + std::string(field_->name) +
              " of type " + std::string(formName(field_->slot));
    } else if (frames_.back() == Frame::kPeers) {
      error = "json: cannot unmarshal " + what + " into field " + std::string(field_->name) +
              " of type string";
    } else {
      return;
    }
    if (!formError_) formError_ = std::move(error);
  }

  ServiceConfiguration& settings_;
  std::vector<Frame> frames_;
  const ConfigField* field_ = nullptr;  // the field of the current member's key
  std::string pending_;                 // the key, string or number being read
  std::optional<std::string> formError_;
};

// Writes the dated line to standard error and ends the process on the spot:
// no clean-up runs and no other thread goes on.
[[noreturn]] void endWithLogLine(const std::string& message) {
  std::string line = localLogLinePrefix() + message + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  std::_Exit(1);
}

}  // namespace

Status decodeConfiguration(std::string_view content, ServiceConfiguration& settings) {
  // Decode into a copy so that a rejected file leaves the caller's record untouched.
  ServiceConfiguration decoded = settings;
  json::parse_options options;
  options.max_depth = 10000;  // unknown members may nest deeply; they are only skipped
  json::basic_parser<ConfigurationHandler> parser(options, decoded);
  json::error_code ec;
  std::size_t used = parser.write_some(false, content.data(), content.size(), ec);
  if (ec == json::error::incomplete) return Error{"unexpected end of JSON input"};
  if (ec) return Error{ec.message() + " at offset " + std::to_string(used)};
  if (used < content.size()) {
    return Error{"invalid character after top-level value at offset " + std::to_string(used)};
  }
  if (const std::optional<std::string>& error = parser.handler().formError()) return Error{*error};
  settings = std::move(decoded);
  return okStatus();
}

Status loadConfiguration(const std::string& path, ServiceConfiguration& settings) {
  StatusOr<std::string> content = readWholeFile(path);
  if (!content) return Error{"ReadFile: " + content.error().text};
  if (Status error = decodeConfiguration(content.value(), settings); !error.ok()) {
    return Error{"Bad json: " + error.error().text, ErrorCode::kBadInput};
  }
  return okStatus();
}

void ConfigFrom(ServiceConfiguration& settings, const std::string& path) {
  if (Status error = loadConfiguration(path, settings); !error.ok())
    endWithLogLine(error.error().text);
}

std::string localLogLinePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, length);
}

}  // namespace repl
