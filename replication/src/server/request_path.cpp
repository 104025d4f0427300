/*
 * Turns a request target into the path that routing works on, and such a path back into URL text.
 * The steps are meant to run in order: split the target, decode the raw path, then clean it.
 * Splitting comes before decoding so that an escaped "%3F" stays part of the path instead of
 * starting a query. Bad input to the first two steps comes back as an Error, while cleaning and
 * escaping accept any text.
 */
#include "server/request_path.h"

#include <vector>

namespace repl::server {
namespace {

// Gives -1 for a character that is no hexadecimal digit, since 0 is the value of a real one. 'b'
// gives 1 + 10 = 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

RequestTarget splitAtQuery(std::string_view pathAndQuery) {
  RequestTarget target;
  // Only the first "?" separates: "/repl/wikis?a=1?b" leaves the query "a=1?b".
  size_t question = pathAndQuery.find('?');
  if (question == std::string_view::npos) {
    target.rawPath = std::string(pathAndQuery);
  } else {
    target.rawPath = std::string(pathAndQuery.substr(0, question));
    target.rawQuery = std::string(pathAndQuery.substr(question + 1));
  }
  return target;
}

bool isSchemeChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Removes "." and ".." segments and empty segments, like path.Clean.
std::string cleanSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      // ".." at the root has nothing to remove, so "/.." ends as "/" and can't climb higher.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string cleaned;
  for (std::string_view segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  return cleaned.empty() ? "/" : cleaned;
}

}  // namespace

StatusOr<RequestTarget> splitRequestTarget(std::string_view target) {
  if (!target.empty() && target.front() == '/') return splitAtQuery(target);
  // Absolute form: scheme "://" authority, then the path.
  size_t colon = target.find("://");
  bool schemeValid = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; schemeValid && i < colon; ++i) schemeValid = isSchemeChar(target[i], i == 0);
  if (!schemeValid) return Error{"invalid request target"};
  std::string_view rest = target.substr(colon + 3);
  size_t pathStart = rest.find_first_of("/?");
  if (pathStart == std::string_view::npos) return RequestTarget{};
  return splitAtQuery(rest.substr(pathStart));
}

StatusOr<std::string> percentDecodePath(std::string_view rawPath) {
  std::string decoded;
  decoded.reserve(rawPath.size());
  for (size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] != '%') {
      decoded += rawPath[i];
      continue;
    }
    // A digit beyond the end counts as invalid, so "/%4" is refused without reading past the text.
    int high = i + 1 < rawPath.size() ? hexValue(rawPath[i + 1]) : -1;
    int low = i + 2 < rawPath.size() ? hexValue(rawPath[i + 2]) : -1;
    if (high < 0 || low < 0) return Error{"invalid URL escape"};
    // "%2B" gives 2 * 16 + 11 = 43, which is "+". The result isn't decoded again: "%2525" becomes
    // "%25".
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

std::string cleanPath(std::string_view path) {
  std::string rooted =
      path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  std::string cleaned = cleanSegments(rooted);
  // cleanSegments loses the trailing slash, so it is put back here: "/repl/wiki/a//" becomes
  // "/repl/wiki/a", then "/repl/wiki/a/". The root already ends in one.
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(path.size());
  for (char c : path) {
    bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alphanumeric || std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos) {
      escaped += c;
    } else {
      // char may be signed, and a negative value would index outside kHex. As unsigned, the byte
      // 0xE2 gives 14 and 2, written "%E2".
      auto byte = static_cast<unsigned char>(c);
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 15];
    }
  }
  return escaped;
}

}  // namespace repl::server
