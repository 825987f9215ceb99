/*
 * Serializes a json::value by appending to a caller's string. AppendJson starts a Writer at depth
 * 0, which recurses through arrays and objects and hands doubles to AppendJsonDouble, keys and
 * texts to AppendJsonString. A number that is not finite ends the recursion at once; AppendJson
 * then leaves in its output what was written before it, while ToJson returns only the error.
 */
#include "common/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace dravik {
namespace json = boost::json;
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes a string holds that are written as they are: printable ASCII
// except the quote and the backslash, and with HTML escaping also except
// <, > and &.
constexpr std::array<bool, 256> plainBytes(bool escapeHTML) {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 check in AppendJsonString; 0x7F
  // counts as plain, since JSON asks no escape for it.
  for (unsigned c = 0x20; c < 0x80; ++c)
    plain[c] = c != '"' && c != '\\' && !(escapeHTML && (c == '<' || c == '>' || c == '&'));
  return plain;
}
constexpr auto kPlain = plainBytes(false);
constexpr auto kPlainOutsideHTML = plainBytes(true);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  // Tests the length first, so a sequence cut off by the end of the text is invalid and never read
  // past it.
  const auto continuation = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the final 0, as does a
  // continuation byte without a lead.
  if (c >= 0xC2 && c <= 0xDF) return continuation(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!continuation(i + 1) || !continuation(i + 2)) return 0;
    const unsigned char c1 = byte(i + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;  // overlong, surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    const unsigned char c1 = byte(i + 1);
    // Below F0 90 the form is overlong; above F4 8F it lies beyond U+10FFFF, the last code point.
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

}  // namespace

Expected<void> AppendJsonDouble(std::string& out, double d) {
  // Checked before anything is appended, so a refused number leaves `out` as it was.
  if (!std::isfinite(d)) return Errorf("json: unsupported value: {}", d);
  char buf[64];
  const double magnitude = std::fabs(d);
  // Zero is named apart because it lies below 1e-6 and would otherwise print with an exponent. The
  // bounds also keep fixed notation short enough for `buf`: at most 21 digits before the point.
  const bool fixed = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d, fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  if (!fixed) {
    // to_chars writes at least two exponent digits ("1e-07"); one is enough below 10.
    const auto e = text.find('e');
    // In "1e-07" the part from the 'e' on has 4 characters and a leading zero, so "1e-" and "7"
    // are appended. "1e+21" has no such zero and stays whole.
    if (text.size() - e == 4 && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out += text.back();
      return {};
    }
  }
  out.append(text);
  return {};
}

namespace {

// Holds references to the output and the options, so both must outlive it; AppendJson uses it as a
// temporary within one call.
class Writer {
 public:
  Writer(std::string& out, const JsonTextOptions& options) : out_(out), options_(options) {}

  Expected<void> write(const json::value& v, int depth) {
    switch (v.kind()) {
      case json::kind::null: out_ += "null"; return {};
      case json::kind::bool_: out_ += v.get_bool() ? std::string_view("true") : std::string_view("false"); return {};
      case json::kind::int64: appendInteger(v.get_int64()); return {};
      case json::kind::uint64: appendInteger(v.get_uint64()); return {};
      case json::kind::double_: return AppendJsonDouble(out_, v.get_double());
      case json::kind::string: AppendJsonString(out_, v.get_string(), options_.escapeHTML); return {};
      case json::kind::array: return writeArray(v.get_array(), depth);
      case json::kind::object: return writeObject(v.get_object(), depth);
    }
    return {};
  }

 private:
  template <class Int>
  void appendInteger(Int n) {
    // Room enough for 20 characters, the length of both the lowest int64 with its sign and the
    // highest uint64.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }

  void newline(int depth) {
    if (!options_.indent) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  Expected<void> writeArray(const json::array& a, int depth) {
    out_ += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out_ += ',';
      newline(depth + 1);
      if (auto r = write(a[i], depth + 1); !r) return r;
    }
    // The closing bracket goes on its own line at the parent's depth; an empty array stays "[]"
    // even when indented.
    if (!a.empty()) newline(depth);
    out_ += ']';
    return {};
  }

  Expected<void> writeMember(const json::key_value_pair& m, bool first, int depth) {
    if (!first) out_ += ',';
    newline(depth + 1);
    AppendJsonString(out_, m.key(), options_.escapeHTML);
    out_ += options_.indent ? std::string_view(": ") : std::string_view(":");
    return write(m.value(), depth + 1);
  }

  Expected<void> writeObject(const json::object& o, int depth) {
    out_ += '{';
    if (options_.sortKeys) {
      // One list of members for all objects, each object's at its end while
      // it is written; most objects come already in order.
      const std::size_t first = sorted_.size();
      // Holds pointers into the object instead of copies, so the value must not change while it is
      // written.
      for (const auto& m : o) sorted_.push_back(&m);
      const auto begin = sorted_.begin() + static_cast<std::ptrdiff_t>(first);
      const auto byKey = [](const json::key_value_pair* a, const json::key_value_pair* b) {
        return a->key() < b->key();
      };
      if (!std::is_sorted(begin, sorted_.end(), byKey)) std::sort(begin, sorted_.end(), byKey);
      Expected<void> written;
      // Goes by index because writing a member can append a nested object's members to sorted_ and
      // move its storage, which would invalidate `begin`. With 2 outer members, a nested object
      // uses the entries from 2 on and cuts the list back to 2 when done.
      for (std::size_t i = first; written && i < first + o.size(); ++i)
        written = writeMember(*sorted_[i], i == first, depth);
      // Done before the failure is returned too, so the list has its former length again on either
      // way out.
      sorted_.resize(first);
      if (!written) return written;
    } else {
      bool first = true;
      for (const auto& m : o) {
        if (auto r = writeMember(m, first, depth); !r) return r;
        first = false;
      }
    }
    if (!o.empty()) newline(depth);
    out_ += '}';
    return {};
  }

  std::string& out_;
  const JsonTextOptions& options_;
  std::vector<const json::key_value_pair*> sorted_;
};

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  const auto& plain = escapeHTML ? kPlainOutsideHTML : kPlain;
  std::size_t start = 0;  // beginning of the run of bytes copied as they are
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(s, i);
      // Matches E2 80 A8 and E2 80 A9, that is U+2028 and U+2029. JSON allows them bare, but
      // JavaScript treats them as line terminators. The bytes behind the first are read only once
      // n is 3.
      const bool lineSeparator = n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
      if (n != 0 && !lineSeparator) {
        // A valid sequence just lengthens the pending run and is copied with it later.
        i += n;
        continue;
      }
      out.append(s.substr(start, i - start));
      if (n == 0) {
        out += "\\ufffd";
        // Skips one byte only, so the next may start a valid sequence; a text ending in the
        // cut-off E2 82 gives two replacement characters.
        i += 1;
      } else {
        // The last bit tells the two apart: A8 gives 0x2028, A9 gives 0x2029.
        appendUnicodeEscape(out, 0x2028u + (static_cast<unsigned char>(s[i + 2]) & 1u));
        i += 3;
      }
      start = i;
      continue;
    }
    out.append(s.substr(start, i - start));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: appendUnicodeEscape(out, c); break;
    }
    start = ++i;
  }
  // Copies the run still pending, which is the whole text when nothing needed an escape.
  out.append(s.substr(start));
  out += '"';
}

Expected<void> AppendJson(std::string& out, const json::value& value, const JsonTextOptions& options) {
  return Writer(out, options).write(value, 0);
}

Expected<std::string> ToJson(const json::value& value, const JsonTextOptions& options) {
  std::string out;
  if (auto r = AppendJson(out, value, options); !r) return r.error();
  return out;
}

}  // namespace dravik
