#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace repl {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// ASCII bytes that stand in a JSON string as they are: printable ones other
// than the quote, the backslash and the three that HTML would read.
constexpr std::array<bool, 128> makePlainTable() {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 128; ++c) plain[c] = true;
  plain['"'] = plain['\\'] = plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}
constexpr std::array<bool, 128> kPlainAscii = makePlainTable();

bool isContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence of at least two bytes that
// starts at `p`, or 0 when the byte there starts none: a stray continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF, or a
// sequence cut short.
std::size_t multiByteLength(const unsigned char* p, std::size_t available) {
  const unsigned char lead = p[0];
  if (lead < 0xc2) return 0;
  if (lead < 0xe0) return available >= 2 && isContinuation(p[1]) ? 2 : 0;
  if (lead < 0xf0) {
    const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;   // overlong below U+0800
    const unsigned char high = lead == 0xed ? 0x9f : 0xbf;  // surrogates U+D800-DFFF
    return available >= 3 && p[1] >= low && p[1] <= high && isContinuation(p[2]) ? 3 : 0;
  }
  if (lead < 0xf5) {
    const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;   // overlong below U+10000
    const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;  // above U+10FFFF
    return available >= 4 && p[1] >= low && p[1] <= high && isContinuation(p[2]) &&
                   isContinuation(p[3])
               ? 4
               : 0;
  }
  return 0;
}

void appendEscapedAscii(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
      out.append(escape, sizeof escape);
    }
  }
}

void appendJsonValue(std::string& out, const std::string& text) { appendJsonString(out, text); }

void appendJsonValue(std::string& out, bool flag) { out.append(flag ? "true" : "false"); }

void appendJsonValue(std::string& out, int64_t number) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  out.append(digits.data(), end);
}

Status appendJsonValue(std::string& out, const Time& time) {
  out.push_back('"');
  if (Status error = appendRfc3339(out, time); !error.ok()) return error;
  out.push_back('"');
  return okStatus();
}

bool isEmpty(const std::string& text) { return text.empty(); }
bool isEmpty(bool flag) { return !flag; }
bool isEmpty(int64_t number) { return number == 0; }
bool isEmpty(const Time& time) { return time.isZero(); }

// Reads the members straight from the record, so no value is copied.
template <class R>
Status appendObject(std::string& out, const R& record) {
  out.push_back('{');
  bool first = true;
  Status error;
  for (const Field<R>& field : RecordTraits<R>::kFields) {
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          if (field.json == JsonRule::kIfSet && isEmpty(value)) return;
          if (!first) out.push_back(',');
          first = false;
          // Field names are plain ASCII letters and underscores.
          out.push_back('"');
          out.append(field.name);
          out.append("\":");
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, Time>) {
            if (error.ok()) error = appendJsonValue(out, value);
          } else {
            appendJsonValue(out, value);
          }
        },
        field.member);
    if (!error.ok()) return error;
  }
  out.push_back('}');
  return okStatus();
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.push_back('"');
  // Bytes that need no escape are copied in runs.
  std::size_t runStart = 0;
  std::size_t i = 0;
  auto flushRun = [&] { out.append(text.data() + runStart, i - runStart); };
  while (i < size) {
    const unsigned char byte = bytes[i];
    if (byte < 0x80) {
      if (kPlainAscii[byte]) {
        ++i;
        continue;
      }
      flushRun();
      appendEscapedAscii(out, byte);
      runStart = ++i;
      continue;
    }
    const std::size_t length = multiByteLength(bytes + i, size - i);
    if (length == 0) {
      flushRun();
      out.append("\\ufffd");
      runStart = ++i;
    } else if (length == 3 && byte == 0xe2 && bytes[i + 1] == 0x80 &&
               (bytes[i + 2] == 0xa8 || bytes[i + 2] == 0xa9)) {
      // U+2028 and U+2029 end a line in JavaScript.
      flushRun();
      out.append(bytes[i + 2] == 0xa8 ? "\\u2028" : "\\u2029");
      runStart = i += 3;
    } else {
      i += length;
    }
  }
  flushRun();
  out.push_back('"');
}

Status appendRecordJson(std::string& out, const AnyRecord& record) {
  return std::visit([&](const auto& r) { return appendObject(out, r); }, record);
}

StatusOr<std::string> recordJson(const AnyRecord& record) {
  std::string out;
  out.reserve(256);
  if (Status error = appendRecordJson(out, record); !error.ok()) return std::move(error).error();
  return out;
}

StatusOr<std::string> listJson(const std::vector<AnyRecord>& records) {
  std::string out;
  // A list record holds its keys and a time: about a hundred bytes.
  out.reserve(2 + records.size() * 100);
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (Status error = appendRecordJson(out, records[i]); !error.ok())
      return std::move(error).error();
  }
  out.push_back(']');
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

}  // namespace repl
