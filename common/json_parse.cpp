/*
 * Parses a complete text into a json::value by driving Boost's parser with a handler of its own.
 * Scalars and keys go on a value stack, and the end of an array or object gathers its entries into
 * one, until a single value is left for ParseJSON to release. The text of a split number collects
 * beside the stack and must be gone before the next number begins.
 */
#include "common/json_parse.hpp"

#include <exception>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include "common/json_parse_rules.hpp"

namespace dravik {
namespace json = boost::json;
namespace {

// Builds the value like Boost's own parser, except for the rules of
// json_parse_rules.hpp.
class preciseHandler : public ValueSizeLimits {
 public:
  // The stack must be reset before the first push; the finished value allocates from the storage
  // given here.
  explicit preciseHandler(json::storage_ptr storage) { stack.reset(std::move(storage)); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    // Replaces the last n key and value pairs on the stack by one object; n is 0 for "{}".
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // Pieces of a key wait on the stack until push_key joins them with the last one; texts do the
    // same with push_string.
    stack.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.AddPart(s);
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    // An integer needs no second reading, but parts left behind would be put before the digits of
    // the next fraction.
    number_.Clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.Clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    stack.push_double(number_.Read(d, s));
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  json::value_stack stack;

 private:
  PreciseNumber number_;
};

}  // namespace

Expected<json::value> ParseJSON(std::string_view text, json::storage_ptr storage) {
  // Building the value allocates, and Boost reports exhausted memory and
  // oversized containers by throwing.
  try {
    json::basic_parser<preciseHandler> parser(OutsideJSONOptions(), std::move(storage));
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = json::error::extra_data;
    if (ec) return Error(ec.message());
    // Reached only after a complete document, when the stack holds exactly the one value that
    // release() needs.
    return parser.handler().stack.release();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace dravik
