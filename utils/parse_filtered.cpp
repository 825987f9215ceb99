#include "utils/parse_filtered.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include "common/json_parse_rules.hpp"
#include "utils/jsonutils.hpp"

namespace dravik::utils {
namespace json = boost::json;
namespace {

using Selection = std::optional<json::value>;

constexpr std::string_view kStarKey = "*";
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// What the template makes of the next value of the text; FilterJSON's rules
// as they apply before the value is seen.
struct Role {
  enum Kind : std::uint8_t {
    nothing,      // nothing is selected, whatever the value
    whole,        // the value as it is, unless it is null
    wholeOrNull,  // the value as it is, null included: a member named with a number
    members,      // an object's members by the template object `tmpl`
    items,        // a list's items, each by the template `tmpl`
    list,         // a list as it is: the empty template list
    either,       // by the named template `tmpl`, or where that selects nothing by the "*" template `every`
  };
  Kind kind = nothing;
  const json::value* tmpl = nullptr;
  const json::value* every = nullptr;
};

Role roleOf(const json::value& tmpl) {
  if (tmpl.is_number()) return {Role::whole};
  if (tmpl.is_object()) return {Role::members, &tmpl};
  if (const json::array* list = tmpl.if_array()) {
    if (list->empty()) return {Role::list};
    if (list->size() == 1) return {Role::items, &list->front()};
  }
  return {};
}

Role roleOfNamed(const json::value& tmpl) {
  if (tmpl.is_number()) return {Role::wholeOrNull};
  return roleOf(tmpl);
}

// The template's member of that name. Templates name a few members, which a
// scan finds sooner than Boost's lookup does.
const json::key_value_pair* memberNamed(const json::object& tmpl, std::string_view key) {
  constexpr std::size_t kScanned = 8;
  if (tmpl.size() > kScanned) {
    const auto member = tmpl.find(key);
    return member == tmpl.end() ? nullptr : &*member;
  }
  for (const auto& member : tmpl)
    if (std::string_view(member.key()) == key) return &member;
  return nullptr;
}

// A member of a data object whose template holds "*"; `named` is the template
// of the member's own name, if any.
Role roleOfAnyMember(const json::value* named, const json::value& every) {
  if (!named) return roleOf(every);
  if (named == &every || named->is_number()) return roleOfNamed(*named);
  const Role first = roleOf(*named);
  const Role second = roleOf(every);
  if (first.kind == Role::nothing) return second;
  if (second.kind == Role::nothing) return first;
  return {Role::either, named, &every};
}

// The value of a member or an item, or the document, selected or not. A
// member's key lies in the handler's key store.
struct Entry {
  Selection value;
  std::size_t keyAt = 0;
  std::size_t keyLength = 0;
};

// An object or a list of the text being cut down by a template.
struct Frame {
  enum Kind : std::uint8_t {
    byName,     // an object under a template object without "*": its entries are the template's members
    anyMember,  // an object under a template object with "*": one entry per member, in the data's order
    eachItem,   // a list under a one-item template list: one entry per selected item
  };
  Kind kind = byName;
  const json::object* tmpl = nullptr;
  const json::value* every = nullptr;
  Role next;                  // of the value under the current key, or of every item
  std::size_t entries = 0;    // where the frame's entries begin
  std::size_t keys = 0;       // where the frame's keys begin in the key store
  std::size_t slot = kNone;   // byName: the entry of the current key
  std::size_t keyAt = kNone;  // anyMember: the current key in the key store, when its value can be selected
  std::size_t keyLength = 0;
};

Expected<Selection> parseFiltered(std::string_view text, Role root, bool decodeText, bool decodedText,
                                  const json::storage_ptr& storage);

// Follows the template through the text. A value the template selects whole
// is built as Boost's parser builds it; objects and lists the template cuts
// down keep their selected members and items as entries until they end; the
// rest is only read.
class filteringHandler : public ValueSizeLimits {
 public:
  // `decodedText`: the text is itself a text of the data, which is not decoded twice.
  filteringHandler(Role root, bool decodeText, bool decodedText, json::storage_ptr storage)
      : root_(root), decodeText_(decodeText), decodedText_(decodedText), storage_(std::move(storage)) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // Most of a large answer is only read: the callbacks settle that inline and
  // leave the rest to functions of their own.
  bool on_object_begin(json::error_code&) {
    if (skipDepth_) {
      ++skipDepth_;
      return true;
    }
    objectBegins();
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    if (skipDepth_) {
      if (--skipDepth_ == 0) deliverNothing();
      return true;
    }
    objectEnds(n);
    return true;
  }
  bool on_array_begin(json::error_code&) {
    if (skipDepth_) {
      ++skipDepth_;
      return true;
    }
    arrayBegins();
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code&) {
    if (skipDepth_) {
      if (--skipDepth_ == 0) deliverNothing();
      return true;
    }
    arrayEnds(n);
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skipDepth_) keyPart(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (!skipDepth_) keyEnds(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skipDepth_) textPart(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (!skipDepth_) textEnds(s);
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_.AddPart(s);
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.Clear();
    if (!skipDepth_) integer(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.Clear();
    if (!skipDepth_) integer(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    if (skipDepth_) {
      number_.Clear();
      return true;
    }
    fraction(d, s);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    if (!skipDepth_) boolean(b);
    return true;
  }
  bool on_null(json::error_code&) {
    if (!skipDepth_) null();
    return true;
  }

  Selection result;

 private:
  void objectBegins() {
    if (buildDepth_) {
      ++buildDepth_;
      return;
    }
    const Role role = current();
    switch (role.kind) {
      case Role::members: openObject(role.tmpl->get_object()); break;
      case Role::whole:
      case Role::wholeOrNull:
      case Role::either: startBuild(role); break;
      default: skipDepth_ = 1;
    }
  }
  void objectEnds(std::size_t n) {
    if (buildDepth_) {
      stack_.push_object(n);
      return leaveBuilt();
    }
    closeObject();
  }
  void arrayBegins() {
    if (buildDepth_) {
      ++buildDepth_;
      return;
    }
    const Role role = current();
    switch (role.kind) {
      case Role::items: openList(*role.tmpl); break;
      case Role::whole:
      case Role::wholeOrNull:
      case Role::list:
      case Role::either: startBuild(role); break;
      default: skipDepth_ = 1;
    }
  }
  void arrayEnds(std::size_t n) {
    if (buildDepth_) {
      stack_.push_array(n);
      return leaveBuilt();
    }
    closeList();
  }

  void keyPart(json::string_view s) {
    if (buildDepth_) return stack_.push_chars(s);
    key_.append(s.data(), s.size());
  }
  void keyEnds(json::string_view s) {
    if (buildDepth_) return stack_.push_key(s);
    chooseRole(joined(key_, s));
    key_.clear();
  }
  void textPart(json::string_view s) {
    if (buildDepth_) return stack_.push_chars(s);
    text_.append(s.data(), s.size());
  }
  void textEnds(json::string_view s) {
    if (buildDepth_) return stack_.push_string(s);
    const Role role = current();
    const std::string_view text = joined(text_, s);
    switch (role.kind) {
      case Role::members:
      case Role::items:
      case Role::list:
        if (decodeHere()) {
          decode(role, text);
        } else {
          deliverNothing();
        }
        break;
      case Role::nothing: deliverNothing(); break;
      default: take(role, json::string(text, storage_));
    }
    text_.clear();
  }

  void integer(std::int64_t i) {
    if (buildDepth_) return stack_.push_int64(i);
    scalar(i);
  }
  void integer(std::uint64_t u) {
    if (buildDepth_) return stack_.push_uint64(u);
    scalar(u);
  }
  void fraction(double d, json::string_view s) {
    if (buildDepth_) return stack_.push_double(number_.Read(d, s));
    // Reading the number exactly is wasted on one the template leaves out.
    if (!takesScalar(current())) {
      number_.Clear();
      return deliverNothing();
    }
    scalar(number_.Read(d, s));
  }
  void boolean(bool b) {
    if (buildDepth_) return stack_.push_bool(b);
    scalar(b);
  }
  void null() {
    if (buildDepth_) return stack_.push_null();
    scalar(nullptr);
  }

  static std::string_view joined(std::string& parts, json::string_view last) {
    if (parts.empty()) return {last.data(), last.size()};
    parts.append(last.data(), last.size());
    return parts;
  }

  static bool takesScalar(const Role& role) {
    return role.kind == Role::whole || role.kind == Role::wholeOrNull || role.kind == Role::either;
  }

  Role current() const { return frames_.empty() ? root_ : frames_.back().next; }

  // The root of a decoded text is not decoded again.
  bool decodeHere() const { return decodeText_ && !(decodedText_ && frames_.empty()); }

  void startBuild(const Role& role) {
    building_ = role;
    buildDepth_ = 1;
    stack_.reset(storage_);
  }

  void leaveBuilt() {
    if (--buildDepth_ == 0) take(building_, stack_.release());
  }

  template <class T>
  void scalar(T v) {
    const Role role = current();
    if (takesScalar(role)) return take(role, json::value(v, storage_));
    deliverNothing();
  }

  // A value read whole under a role that takes it.
  void take(const Role& role, json::value&& v) {
    switch (role.kind) {
      case Role::whole:
        if (v.is_null()) return deliverNothing();
        return deliver(std::move(v));
      case Role::wholeOrNull:
      case Role::list: return deliver(std::move(v));
      case Role::either: {
        // A selection that yields nothing has taken nothing from the value.
        Selection selected = FilterJSON(*role.tmpl, std::move(v), decodeText_);
        if (!selected) selected = FilterJSON(*role.every, std::move(v), decodeText_);
        if (!selected) return deliverNothing();
        return deliver(std::move(*selected));
      }
      default: deliverNothing();
    }
  }

  void decode(const Role& role, std::string_view text) {
    auto decoded = parseFiltered(text, role, decodeText_, true, storage_);
    if (!decoded || !*decoded) return deliverNothing();
    deliver(std::move(**decoded));
  }

  void openObject(const json::object& tmpl) {
    Frame frame;
    frame.tmpl = &tmpl;
    frame.entries = entries_.size();
    frame.keys = keys_.size();
    if (const json::value* every = tmpl.if_contains(kStarKey)) {
      frame.kind = Frame::anyMember;
      frame.every = every;
    } else {
      entries_.resize(entries_.size() + tmpl.size());
    }
    frames_.push_back(frame);
  }

  void openList(const json::value& itemTmpl) {
    Frame frame;
    frame.kind = Frame::eachItem;
    frame.next = roleOf(itemTmpl);
    frame.entries = entries_.size();
    frames_.push_back(frame);
  }

  void chooseRole(std::string_view key) {
    Frame& frame = frames_.back();
    if (frame.kind == Frame::byName) {
      const json::key_value_pair* member = memberNamed(*frame.tmpl, key);
      if (!member) {
        frame.slot = kNone;
        frame.next = {};
        return;
      }
      frame.slot = static_cast<std::size_t>(member - frame.tmpl->begin());
      frame.next = roleOfNamed(member->value());
      return;
    }
    const json::key_value_pair* named = memberNamed(*frame.tmpl, key);
    frame.next = roleOfAnyMember(named ? &named->value() : nullptr, *frame.every);
    frame.keyAt = kNone;
    if (frame.next.kind == Role::nothing) return;
    frame.keyAt = keys_.size();
    frame.keyLength = key.size();
    keys_.append(key);
  }

  static void put(Selection& into, Selection&& from) {
    into.reset();
    if (from) into.emplace(std::move(*from));
    from.reset();
  }

  // A selected value goes to the document, to the entry of the current key
  // or to a new entry of the open object or list.
  void deliver(json::value&& v) {
    if (frames_.empty()) {
      result.emplace(std::move(v));
      return;
    }
    const Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::byName:
        if (frame.slot != kNone) entries_[frame.entries + frame.slot].value.emplace(std::move(v));
        break;
      case Frame::anyMember: {
        Entry& entry = entries_.emplace_back();
        entry.value.emplace(std::move(v));
        entry.keyAt = frame.keyAt;
        entry.keyLength = frame.keyLength;
        break;
      }
      case Frame::eachItem: entries_.emplace_back().value.emplace(std::move(v)); break;
    }
  }

  // Nothing selected still counts for a key: it undoes what an earlier
  // member of the same key selected.
  void deliverNothing() {
    if (frames_.empty()) return;
    const Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::byName:
        if (frame.slot != kNone) entries_[frame.entries + frame.slot].value.reset();
        break;
      case Frame::anyMember:
        if (frame.keyAt != kNone) entries_.push_back({std::nullopt, frame.keyAt, frame.keyLength});
        break;
      case Frame::eachItem: break;
    }
  }

  std::string_view keyOf(const Entry& entry) const {
    return std::string_view(keys_).substr(entry.keyAt, entry.keyLength);
  }

  // Boost's object keeps a repeated key where it first appears, with the
  // value it was given last: the last selection moves to the first entry of
  // its key and the others are emptied.
  void keepLastOfRepeatedKeys(std::size_t begin) {
    const std::size_t n = entries_.size() - begin;
    const auto entry = [&](std::size_t i) -> Entry& { return entries_[begin + i]; };
    if (n <= 16) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
          if (keyOf(entry(j)) == keyOf(entry(i))) put(entry(i).value, std::move(entry(j).value));
      return;
    }
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      const int c = keyOf(entry(a)).compare(keyOf(entry(b)));
      return c < 0 || (c == 0 && a < b);
    });
    for (std::size_t g = 0; g < n;) {
      std::size_t next = g + 1;
      for (; next < n && keyOf(entry(order_[next])) == keyOf(entry(order_[g])); ++next)
        put(entry(order_[g]).value, std::move(entry(order_[next]).value));
      g = next;
    }
  }

  void closeObject() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.kind == Frame::anyMember) keepLastOfRepeatedKeys(frame.entries);
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(frame.entries);
    const auto count = static_cast<std::size_t>(
        std::count_if(first, entries_.end(), [](const Entry& e) { return e.value.has_value(); }));
    json::object members(storage_);
    if (count) {
      members.reserve(count);
      for (std::size_t i = frame.entries; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (!e.value) continue;
        const std::string_view key = frame.kind == Frame::byName
                                         ? std::string_view((frame.tmpl->begin() + (i - frame.entries))->key())
                                         : keyOf(e);
        members.emplace(key, std::move(*e.value));
      }
    }
    entries_.erase(first, entries_.end());
    keys_.resize(frame.keys);
    if (members.empty()) return deliverNothing();
    deliver(std::move(members));
  }

  void closeList() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(frame.entries);
    json::array items(storage_);
    items.reserve(static_cast<std::size_t>(entries_.end() - first));
    for (auto e = first; e != entries_.end(); ++e) items.push_back(std::move(*e->value));
    entries_.erase(first, entries_.end());
    if (items.empty()) return deliverNothing();
    deliver(std::move(items));
  }

  const Role root_;
  const bool decodeText_;
  const bool decodedText_;
  const json::storage_ptr storage_;

  std::vector<Frame> frames_;
  std::vector<Entry> entries_;
  std::string keys_;  // keys of the open anyMember frames' entries
  std::vector<std::size_t> order_;
  std::string key_;   // a key arriving in parts
  std::string text_;  // a text arriving in parts
  PreciseNumber number_;

  std::size_t skipDepth_ = 0;   // open containers of a value that is only read
  std::size_t buildDepth_ = 0;  // open containers of a value built whole
  Role building_;
  json::value_stack stack_;
};

using filteringParser = json::basic_parser<filteringHandler>;

// Reads `piece` on; `more` is false for the text's end. Building the selection
// allocates, and Boost reports exhausted memory and oversized containers by
// throwing.
Expected<void> readOn(filteringParser& parser, std::string_view piece, bool more) {
  try {
    json::error_code ec;
    const std::size_t used = parser.write_some(more, piece.data(), piece.size(), ec);
    if (!ec && used < piece.size()) ec = json::error::extra_data;
    if (ec) return Error(ec.message());
    return {};
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Expected<Selection> parseFiltered(std::string_view text, Role root, bool decodeText, bool decodedText,
                                  const json::storage_ptr& storage) {
  try {
    filteringParser parser(OutsideJSONOptions(), root, decodeText, decodedText, storage);
    if (auto read = readOn(parser, text, false); !read) return read.error();
    return std::move(parser.handler().result);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Expected<std::optional<json::value>> ParseFiltered(const json::value& tmpl, std::string_view text, bool decodeText,
                                                   json::storage_ptr storage) {
  return parseFiltered(text, roleOf(tmpl), decodeText, false, storage);
}

struct FilteredParser::State {
  State(const json::value& tmpl, bool decodeText, json::storage_ptr storage)
      : parser(OutsideJSONOptions(), roleOf(tmpl), decodeText, false, std::move(storage)) {}
  filteringParser parser;
  std::optional<Error> failed;
};

FilteredParser::FilteredParser(const json::value& tmpl, bool decodeText, json::storage_ptr storage)
    : state_(std::make_unique<State>(tmpl, decodeText, std::move(storage))) {}

FilteredParser::~FilteredParser() = default;

Expected<void> FilteredParser::Write(std::string_view piece) {
  if (state_->failed) return *state_->failed;
  auto read = readOn(state_->parser, piece, true);
  if (!read) state_->failed = read.error();
  return read;
}

Expected<std::optional<json::value>> FilteredParser::Finish() {
  if (state_->failed) return *state_->failed;
  if (auto read = readOn(state_->parser, {}, false); !read) return read.error();
  return std::move(state_->parser.handler().result);
}

}  // namespace dravik::utils
