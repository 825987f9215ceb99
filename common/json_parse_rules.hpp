// What every reader of JSON text from outside agrees on, so that a text reads
// the same whichever reader takes it, whole or cut down by a template.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string.hpp>

namespace dravik {

// Documents may nest deeper than Boost's default limit, and stray bytes inside
// texts do not cost the document.
inline boost::json::parse_options OutsideJSONOptions() {
  boost::json::parse_options options;
  options.max_depth = 256;
  options.allow_invalid_utf8 = true;
  return options;
}

// The sizes Boost's parser checks against its handler: what a value can hold.
struct ValueSizeLimits {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
};

// Fractions and exponents read with correct rounding: this Boost's fast
// reading can be one unit in the last place off, and a relayed number would
// then change. A number can reach the handler in parts.
class PreciseNumber {
 public:
  void AddPart(boost::json::string_view part) { parts_.append(part.data(), part.size()); }
  void Clear() { parts_.clear(); }

  // The number that ends with `last`; `fast` is Boost's reading of it.
  double Read(double fast, boost::json::string_view last) {
    std::string_view text(last.data(), last.size());
    if (!parts_.empty()) {
      parts_.append(last.data(), last.size());
      text = parts_;
    }
    double exact = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    Clear();
    return ec == std::errc() && end == text.data() + text.size() ? exact : fast;
  }

 private:
  std::string parts_;
};

}  // namespace dravik
