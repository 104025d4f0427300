#include "client/decode.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/monotonic_resource.hpp>

#include "client/check_error.h"
#include "client/labels.h"
#include "common/field_type_names.h"
#include "common/time.h"

namespace repl::client {

namespace {

// Members read by name rather than by their field's type.
bool isIntegerByName(std::string_view name) { return name == "Index" || name == "Depth"; }
bool isTimeByName(std::string_view name) { return name == "Modified" || name == "Timestamp"; }

Error notAssignable(std::string_view member, const boost::json::value& value, FieldType type) {
  return Error{"json: value of type " + std::string(jsonKindName(value)) + " in member " +
                   std::string(member) + " is not assignable to a field of type " +
                   std::string(fieldTypeName(type, TypeWords::kDecoding)),
               ErrorCode::kBadInput};
}

// A JSON number truncated toward zero; fails outside the signed 64-bit range.
StatusOr<int64_t> truncatedInteger(const boost::json::value& value) {
  if (const int64_t* i = value.if_int64()) return *i;
  if (const uint64_t* u = value.if_uint64()) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error{"json: number " + std::to_string(*u) + " overflows a signed 64-bit integer"};
    }
    return static_cast<int64_t>(*u);
  }
  if (const double* d = value.if_double()) {
    double t = std::trunc(*d);
    // 2^63 is exactly representable; everything below it and at or above
    // -2^63 converts without overflow.
    if (!std::isfinite(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
      return Error{"json: number " + boost::json::serialize(value) +
                   " overflows a signed 64-bit integer"};
    }
    return static_cast<int64_t>(t);
  }
  return Error{"json: value of type " + std::string(jsonKindName(value)) + " is not a number"};
}

template <class R>
Status setMember(R& record, const Field<R>& field, std::string_view name,
                 const boost::json::value& value) {
  FieldValue fieldValue;
  if (isIntegerByName(name)) {
    StatusOr<int64_t> number = truncatedInteger(value);
    if (!number) {
      return Error{number.error().text + " (member " + std::string(name) + ")",
                   ErrorCode::kBadInput};
    }
    fieldValue = number.value();
  } else if (isTimeByName(name)) {
    const boost::json::string* text = value.if_string();
    StatusOr<Time> time =
        parseRfc3339(text != nullptr ? std::string_view(*text) : std::string_view());
    if (!time) return labelled(labels::kTimeUnreadable, time.error());
    fieldValue = time.value();
  } else if (field.type() == FieldType::kText && value.is_string()) {
    const boost::json::string& text = value.get_string();
    fieldValue = std::string(text.data(), text.size());
  } else if (field.type() == FieldType::kBoolean && value.is_bool()) {
    fieldValue = value.get_bool();
  } else {
    return notAssignable(name, value, field.type());
  }
  if (!setField(record, field.name, std::move(fieldValue))) {
    return Error{"json: member " + std::string(name) + " is not assignable to a field of type " +
                     std::string(fieldTypeName(field.type(), TypeWords::kDecoding)),
                 ErrorCode::kBadInput};
  }
  return okStatus();
}

template <class R>
StatusOr<AnyRecord> decodeRecordOf(const boost::json::object& input) {
  AnyRecord made(std::in_place_type<R>);
  R& record = std::get<R>(made);
  for (const auto& member : input) {
    std::string_view name(member.key().data(), member.key().size());
    const Field<R>* field = findField<R>(name);
    if (field == nullptr) continue;
    if (Status stored = setMember(record, *field, name, member.value()); !stored.ok()) {
      return std::move(stored).error();
    }
  }
  return made;
}

// A plain text stored as `setMember` would store it; false where setMember
// would raise, or store what only a JSON value can give.
template <class R>
bool setPlainMember(R& record, const Field<R>& field, std::string_view name,
                    std::string_view text) {
  if (isIntegerByName(name)) return false;  // a text is no number
  if (isTimeByName(name)) {
    Time R::*const* member = std::get_if<Time R::*>(&field.member);
    if (member == nullptr) return false;
    StatusOr<Time> time = parseRfc3339(text);
    if (!time) return false;
    record.*(*member) = time.value();
    return true;
  }
  std::string R::*const* member = std::get_if<std::string R::*>(&field.member);
  if (member == nullptr) return false;
  (record.*(*member)).assign(text);
  return true;
}

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a byte inside a plain text may be: part of it, its closing quote, or
// something that takes a parser (a control byte, a backslash, or a byte
// outside printable ASCII).
enum class PlainByte : unsigned char { kParser, kPart, kQuote };

constexpr std::array<PlainByte, 256> kPlainBytes = [] {
  std::array<PlainByte, 256> bytes{};
  for (int c = 0x20; c < 0x7f; ++c) bytes[c] = PlainByte::kPart;
  bytes['"'] = PlainByte::kQuote;
  bytes['\\'] = PlainByte::kParser;
  return bytes;
}();

// Reads a plain JSON text at `at`: quotes around printable ASCII without a
// quote or backslash, so that the text between them is the text's value.
bool readPlainText(std::string_view json, std::size_t& at, std::string_view& value) {
  if (at >= json.size() || json[at] != '"') return false;
  const std::size_t start = ++at;
  while (at < json.size() &&
         kPlainBytes[static_cast<unsigned char>(json[at])] == PlainByte::kPart) {
    ++at;
  }
  if (at >= json.size() || json[at] != '"') return false;
  value = json.substr(start, at - start);
  ++at;
  return true;
}

template <class R>
bool fillPlainRecord(std::string_view json, R& record) {
  // A fresh record, whose texts keep the room they had.
  record = R{};
  std::size_t at = 0;
  auto skipBlanks = [&] {
    while (at < json.size() && isJsonBlank(json[at])) ++at;
  };
  auto take = [&](char c) {
    if (at >= json.size() || json[at] != c) return false;
    ++at;
    skipBlanks();
    return true;
  };
  skipBlanks();
  if (!take('{')) return false;
  if (!take('}')) {
    for (;;) {
      std::string_view name, value;
      if (!readPlainText(json, at, name)) return false;
      skipBlanks();
      if (!take(':') || !readPlainText(json, at, value)) return false;
      skipBlanks();
      // Members set one after another: of two with one name, the later wins.
      if (const Field<R>* field = findField<R>(name)) {
        if (!setPlainMember(record, *field, name, value)) return false;
      }
      if (take(',')) continue;
      if (take('}')) break;
      return false;
    }
  }
  return at == json.size();
}

StatusOr<boost::json::value> parseBody(std::string_view body,
                                       boost::json::storage_ptr storage = {}) {
  // Each thread keeps its parser, and with it the parser's own room.
  thread_local boost::json::parser parser(boost::json::storage_ptr(), answerParseOptions());
  parser.reset(std::move(storage));
  boost::system::error_code ec;
  parser.write(body.data(), body.size(), ec);
  if (ec) {
    parser.reset();  // lets go of `storage`
    return jsonSyntaxError(body.find_first_not_of(" \t\r\n") != body.npos, ec);
  }
  boost::json::value value = parser.release();
  parser.reset();
  return value;
}

}  // namespace

Error jsonSyntaxError(bool anythingButBlanks, const boost::system::error_code& ec) {
  if (!anythingButBlanks) return Error{"unexpected end of JSON input"};
  return Error{"invalid JSON: " + ec.message()};
}

boost::json::parse_options answerParseOptions() {
  boost::json::parse_options options;
  options.max_depth = 10000;
  return options;
}

std::string_view jsonKindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

StatusOr<std::vector<boost::json::object>> decodeListBody(std::string_view body) {
  // The records of a list are many small objects that live and go together:
  // they are kept in blocks of one shared arena, which every record holds on
  // to, instead of one allocation per object and text.
  StatusOr<boost::json::value> parsed =
      parseBody(body, boost::json::make_shared_resource<boost::json::monotonic_resource>());
  if (!parsed) return parsed.error();
  boost::json::value& value = parsed.value();
  std::vector<boost::json::object> objects;
  if (value.is_null()) return objects;
  if (!value.is_array()) {
    return Error{"json: cannot decode a JSON " + std::string(jsonKindName(value)) +
                 " as a list of records"};
  }
  objects.reserve(value.get_array().size());
  for (boost::json::value& element : value.get_array()) {
    if (element.is_null()) {
      objects.emplace_back();
    } else if (element.is_object()) {
      objects.push_back(std::move(element.get_object()));
    } else {
      return Error{"json: cannot decode a JSON " + std::string(jsonKindName(element)) +
                   " as a record"};
    }
  }
  return objects;
}

StatusOr<boost::json::object> decodeItemBody(std::string_view body,
                                             boost::json::storage_ptr storage) {
  StatusOr<boost::json::value> parsed = parseBody(body, storage);
  if (!parsed) return parsed.error();
  boost::json::value& value = parsed.value();
  if (value.is_null()) return boost::json::object(storage);
  if (!value.is_object()) {
    return Error{"json: cannot decode a JSON " + std::string(jsonKindName(value)) + " as a record"};
  }
  return std::move(value.get_object());
}

bool plainObjectRecordInto(std::string_view json, AnyRecord& record) {
  return std::visit([&](auto& typed) { return fillPlainRecord(json, typed); }, record);
}

AnyRecord itemRecord(std::string_view body, Kind kind) {
  AnyRecord record = emptyRecord(kind);
  if (plainObjectRecordInto(body, record)) return record;
  // An item's few members are decoded into room on the stack.
  unsigned char room[8192];
  boost::json::monotonic_resource arena(room, sizeof room);
  boost::json::object whole = checkError(decodeItemBody(body, &arena), labels::kItemDecode);
  return mapToStruct(whole, kind);
}

StatusOr<AnyRecord> decodeRecord(const boost::json::object& input, Kind kind) {
  return visitKind(kind, [&]<class R>(std::type_identity<R>) { return decodeRecordOf<R>(input); });
}

AnyRecord mapToStruct(const boost::json::object& input, Kind kind) {
  return checkError(decodeRecord(input, kind));
}

}  // namespace repl::client
