#include "client/item_batch.h"

#include <array>
#include <string_view>

#include "client/list_stream.h"
#include "common/records.h"

namespace repl::client {
namespace {

// A cursor over one JSON text that steps over whole values without reading
// them: enough to find an object's members and their texts as written.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  void skipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Steps over `c` after blanks; whether it was there.
  bool take(char c) {
    skipBlanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool peek(char c) {
    skipBlanks();
    return at_ < text_.size() && text_[at_] == c;
  }
  // A string's text between its quotes, escapes as written; whether it
  // holds any.
  std::optional<std::string_view> string(bool& escaped) {
    escaped = false;
    if (!take('"')) return std::nullopt;
    const std::size_t begin = at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      if (text_[at_] == '\\') {
        escaped = true;
        ++at_;
      }
      ++at_;
    }
    if (at_ >= text_.size()) return std::nullopt;
    return text_.substr(begin, at_++ - begin);
  }
  // The text of the value that starts here, as written; nothing past a
  // depth no record has.
  std::optional<std::string_view> value(int depth = 0) {
    skipBlanks();
    const std::size_t begin = at_;
    if (at_ >= text_.size()) return std::nullopt;
    const char first = text_[at_];
    bool escaped = false;
    if (first == '"') {
      if (!string(escaped)) return std::nullopt;
    } else if (first == '{' || first == '[') {
      if (depth >= kMostDepth || !container(first == '{' ? '}' : ']', depth + 1)) {
        return std::nullopt;
      }
    } else {
      // A number or a literal: up to the next delimiter.
      while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']' &&
             text_[at_] != ' ' && text_[at_] != '\t' && text_[at_] != '\n' && text_[at_] != '\r') {
        ++at_;
      }
      if (at_ == begin) return std::nullopt;
    }
    return text_.substr(begin, at_ - begin);
  }
  bool atEnd() {
    skipBlanks();
    return at_ == text_.size();
  }

 private:
  // Steps over an object or array whose opening is here, to its `close`.
  static constexpr int kMostDepth = 32;

  bool container(char close, int depth) {
    ++at_;
    if (take(close)) return true;
    do {
      if (close == '}') {
        bool escaped = false;
        if (!string(escaped) || !take(':')) return false;
      }
      if (!value(depth)) return false;
    } while (take(','));
    return take(close);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Appends to `out` what batchItemKeys gives.
template <class R>
void appendItemKeys(std::string_view listed, std::string& out) {
  constexpr auto& names = RecordTraits<R>::kItemPathFields;
  std::array<std::optional<std::string_view>, names.size()> values;
  JsonCursor cursor(listed);
  bool readable = cursor.take('{');
  if (readable && !cursor.take('}')) {
    do {
      bool escaped = false;
      const std::optional<std::string_view> name = cursor.string(escaped);
      // A name with escapes may spell one of the item path's.
      readable = name && !escaped && cursor.take(':');
      if (!readable) break;
      const std::optional<std::string_view> value = cursor.value();
      readable = value.has_value();
      if (!readable) break;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (*name != names[i]) continue;
        readable = !values[i];  // twice: which one the server reads is its own
        values[i] = value;
      }
    } while (readable && cursor.take(','));
    readable = readable && cursor.take('}');
  }
  readable = readable && cursor.atEnd();
  for (const std::optional<std::string_view>& value : values) readable = readable && value;
  if (!readable) {
    out += listed;
    return;
  }
  out += '{';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += names[i];
    out += "\":";
    out += *values[i];
  }
  out += '}';
}

void appendBatchItemKeys(Kind kind, std::string_view listed, std::string& out) {
  visitKind(kind, [&]<class R>(std::type_identity<R>) { appendItemKeys<R>(listed, out); });
}

}  // namespace

std::string batchItemKeys(Kind kind, std::string_view listed) {
  std::string keys;
  keys.reserve(listed.size());
  appendBatchItemKeys(kind, listed, keys);
  return keys;
}

std::size_t batchItemsBodySize(const std::vector<std::string_view>& listed) {
  // One comma fewer than texts, plus two brackets, makes n + 1: texts of 3 and 4 bytes give 3 + 7
  // = 10.
  std::size_t size = listed.empty() ? 2 : listed.size() + 1;  // brackets and commas
  for (std::string_view text : listed) size += text.size();
  return size;
}

std::string batchItemsBody(Kind kind, const std::vector<std::string_view>& listed) {
  std::string body;
  body.reserve(batchItemsBodySize(listed));
  body += '[';
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) body += ',';
    appendBatchItemKeys(kind, listed[i], body);
  }
  body += ']';
  return body;
}

std::optional<std::vector<std::string>> batchItemsAnswer(const GetOutcome& answer,
                                                         std::size_t asked) {
  ListStream elements(ListStream::Keeping::kTakenApart);
  elements.write(answer.body);
  return batchItemsAnswer(answer, elements, asked);
}

std::optional<std::vector<std::string>> batchItemsAnswer(const GetOutcome& answer,
                                                         ListStream& elements, std::size_t asked) {
  if (!answer.requestError.ok() || !answer.readError.ok() || answer.status != 200) {
    return std::nullopt;
  }
  // The list decoder splits a JSON array into its elements' own texts and
  // judges the whole text as one document.
  if (!elements.finish().ok()) return std::nullopt;
  std::vector<std::string> bodies = elements.takeElements();
  if (bodies.empty() || bodies.size() > asked) return std::nullopt;
  for (const std::string& text : bodies) {
    if (text.empty() || text.front() != '{') return std::nullopt;  // null is no answer
  }
  return bodies;
}

}  // namespace repl::client
