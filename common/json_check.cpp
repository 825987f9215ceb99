/*
 * Feeds the whole text to Boost.JSON's parser in one call, with a handler that keeps nothing, so
 * grammar, nesting and sizes are checked while no value is built. CheckJSON turns the parser's
 * error code, or its own finding of leftover text, into the returned Error. Parser and handler
 * live for one call, so calls share no state.
 */
#include "common/json_check.hpp"

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace dravik {
namespace json = boost::json;
namespace {

// Accepts every event; the limits are those of the parser that builds
// values, so both refuse the same texts.
struct checkingHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // Returning true lets the parser go on; a callback that returned false would stop it.
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

Expected<void> CheckJSON(std::string_view text, const json::parse_options& options) {
  json::basic_parser<checkingHandler> parser(options);
  json::error_code ec;
  // The first argument says that no more text follows, so a document cut short, such as "[1,", is
  // an error instead of a pause for the rest.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops without an error after one document and the blanks behind it: of "{} x" it
  // uses 3 of 4 bytes.
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) return Error(ec.message());
  return {};
}

}  // namespace dravik
