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

void appendEscaped(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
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
}

// Where a text may be cut for its escaping in pieces: before a byte that
// continues no sequence, or after three that do (no sequence is longer), so
// that every sequence is judged whole, as in the whole text.
std::size_t cutBefore(std::string_view text, std::size_t at) {
  for (std::size_t back = 0; back < 4 && back < at; ++back) {
    if (!isContinuation(static_cast<unsigned char>(text[at - back]))) return at - back;
  }
  return at;
}

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The database's base64 lines: 57 bytes make 76 characters and a line feed.
constexpr std::size_t kBase64LineBytes = 57;

// The base64 form of `bytes` (whole lines, then the rest with its padding),
// each line ended by `lineEnd`.
void appendBase64(std::string& out, std::string_view bytes, std::string_view lineEnd) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  auto quartet = [&](std::uint32_t group, int digits) {
    out.push_back(kBase64Digits[(group >> 18) & 0x3f]);
    out.push_back(kBase64Digits[(group >> 12) & 0x3f]);
    out.push_back(digits > 2 ? kBase64Digits[(group >> 6) & 0x3f] : '=');
    out.push_back(digits > 3 ? kBase64Digits[group & 0x3f] : '=');
  };
  auto three = [&](std::size_t j) {
    return (std::uint32_t{in[j]} << 16) | (std::uint32_t{in[j + 1]} << 8) | in[j + 2];
  };
  std::size_t i = 0;
  for (; i + kBase64LineBytes <= bytes.size(); i += kBase64LineBytes) {
    for (std::size_t j = i; j < i + kBase64LineBytes; j += 3) quartet(three(j), 4);
    out.append(lineEnd);
  }
  for (; i + 3 <= bytes.size(); i += 3) quartet(three(i), 4);
  if (i + 2 == bytes.size())
    quartet((std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8), 3);
  if (i + 1 == bytes.size()) quartet(std::uint32_t{in[i]} << 16, 2);
}

// A large text's JSON string, quotes included, in pieces.
void writeLargeText(JsonPieces& out, const LargeText& large) {
  out.text().push_back('"');
  // Pieces of whole base64 lines, so that each line's feed is where the
  // database puts it.
  const std::size_t step = large.form == LargeText::Form::kBase64
                               ? kBase64LineBytes * (out.pieceBytes() / 80 + 1)
                               : out.pieceBytes();
  std::string_view rest = large.bytes;
  while (!rest.empty()) {
    std::size_t take = std::min(step, rest.size());
    if (large.form == LargeText::Form::kText && take < rest.size()) take = cutBefore(rest, take);
    if (large.form == LargeText::Form::kBase64) {
      appendBase64(out.text(), rest.substr(0, take), "\\n");
    } else {
      appendEscaped(out.text(), rest.substr(0, take));
    }
    rest.remove_prefix(take);
    out.written();
  }
  out.text().push_back('"');
}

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
  out.push_back('"');
  appendEscaped(out, text);
  out.push_back('"');
}

Status writeRecordJson(JsonPieces& out, const AnyRecord& record,
                       std::span<const std::optional<LargeText>> large) {
  return std::visit(
      [&]<class R>(const R& typed) -> Status {
        std::string& text = out.text();
        text.push_back('{');
        bool first = true;
        Status error;
        std::size_t index = 0;
        for (const Field<R>& field : RecordTraits<R>::kFields) {
          const LargeText* outside =
              index < large.size() && large[index] ? &*large[index] : nullptr;
          ++index;
          std::visit(
              [&](auto member) {
                const auto& value = typed.*member;
                const bool empty = outside != nullptr ? outside->bytes.empty() : isEmpty(value);
                if (field.json == JsonRule::kIfSet && empty) return;
                if (!first) text.push_back(',');
                first = false;
                text.push_back('"');
                text.append(field.name);
                text.append("\":");
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, Time>) {
                  if (error.ok()) error = appendJsonValue(text, value);
                } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>,
                                                    std::string>) {
                  if (outside != nullptr) {
                    writeLargeText(out, *outside);
                  } else {
                    appendJsonValue(text, value);
                  }
                } else {
                  appendJsonValue(text, value);
                }
              },
              field.member);
          if (!error.ok()) return error;
        }
        text.push_back('}');
        out.written();
        return okStatus();
      },
      record);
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

void appendDatabaseBase64(std::string& out, std::string_view bytes) {
  appendBase64(out, bytes, "\n");
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

}  // namespace repl
