#include "utils/parse_filtered.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include "common/json_parse_rules.hpp"
#include "common/json_text.hpp"
#include "utils/jsonutils.hpp"

namespace dravik::utils {
namespace json = boost::json;
namespace {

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

// A selected value's text lies in the handler's text, from where the value
// began to the end, when it is delivered. `unwritable` tells why the text
// cannot be written, as AppendJson tells.
using Unwritable = std::optional<Error>;

// A member of an open object, selected or not: where its value's text lies,
// and for members taken in the data's order, where its key lies in the key
// store.
struct Entry {
  bool selected = false;
  std::size_t textAt = 0;
  std::size_t textLength = 0;
  std::size_t keyAt = 0;
  std::size_t keyLength = 0;
  Unwritable unwritable;
};

// An object or a list of the text being cut down by a template, or kept
// whole.
struct Frame {
  enum Kind : std::uint8_t {
    byName,     // an object under a template object without "*": its entries are the template's members
    anyMember,  // an object under a template object with "*", or kept whole: one entry per member, in the data's order
    eachItem,   // a list under a one-item template list, or kept whole: its items are written as they come
  };
  Kind kind = byName;
  bool whole = false;  // kept whole: every member and item, nulls included, and kept when empty
  const json::object* tmpl = nullptr;
  const json::value* every = nullptr;
  Role next;                  // of the value under the current key, or of every item
  std::size_t textAt = 0;     // where the value's text begins, a separating comma included
  std::size_t contentAt = 0;  // where the value's own text begins
  std::size_t entries = 0;    // where the frame's entries begin
  std::size_t keys = 0;       // where the frame's keys begin in the key store
  std::size_t slot = kNone;   // byName: the entry of the current key
  std::size_t keyAt = kNone;  // anyMember: the current key in the key store, when its value can be selected
  std::size_t keyLength = 0;
  std::size_t items = 0;  // eachItem: the items written
  Unwritable unwritable;  // eachItem: of the first item that cannot be written
};

// The selection's text is written as AppendJson writes it.
const JsonTextOptions kSelectionText{.sortKeys = true};

Expected<std::optional<SelectionText>> parseFiltered(std::string_view text, Role root, bool decodeText,
                                                     bool decodedText);

// Follows the template through the text and writes what it selects. A list's
// selected items are written as they come; an object's selected members wait
// as entries until it ends, to be written in key order. A value selected
// whole is written the same way, with every member and item selected. The
// rest is only read.
class filteringHandler : public ValueSizeLimits {
 public:
  // `decodedText`: the text is itself a text of the data, which is not decoded twice.
  filteringHandler(Role root, bool decodeText, bool decodedText, std::size_t room = 0)
      : root_(root), decodeText_(decodeText), decodedText_(decodedText) {
    // The room is a hint: without it the text grows as it is written, and
    // memory that runs out then fails the read.
    try {
      out_.reserve(room);
    } catch (const std::exception&) {
    }
  }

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

  // What the template selected of the whole text.
  std::optional<SelectionText> Result() {
    if (!selected_) return std::nullopt;
    if (unwritable_) return SelectionText(std::move(*unwritable_));
    return SelectionText(std::move(out_));
  }

 private:
  void objectBegins() {
    if (buildDepth_) {
      ++buildDepth_;
      return;
    }
    const Role role = current();
    switch (role.kind) {
      case Role::members: openObject(&role.tmpl->get_object()); break;
      case Role::whole:
      case Role::wholeOrNull: openObject(nullptr); break;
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
      case Role::items: openList(roleOf(*role.tmpl), false); break;
      case Role::whole:
      case Role::wholeOrNull:
      case Role::list: openList({Role::wholeOrNull}, true); break;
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
      case Role::whole:
      case Role::wholeOrNull: {
        const std::size_t at = beginValue();
        AppendJsonString(out_, text, kSelectionText.escapeHTML);
        deliver(at);
        break;
      }
      case Role::either: takeEither(role, json::string(text)); break;
      default: deliverNothing();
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
    const Role role = current();
    if (role.kind != Role::whole && role.kind != Role::wholeOrNull && role.kind != Role::either) {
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

  Role current() const { return frames_.empty() ? root_ : frames_.back().next; }

  // The root of a decoded text is not decoded again.
  bool decodeHere() const { return decodeText_ && !(decodedText_ && frames_.empty()); }

  // Where the next value's text begins; a list's items are separated as they
  // come, and an item that selects nothing takes its comma back.
  std::size_t beginValue() {
    const std::size_t at = out_.size();
    if (!frames_.empty() && frames_.back().kind == Frame::eachItem && frames_.back().items) out_ += ',';
    return at;
  }

  template <class T>
  void scalar(T v) {
    const Role role = current();
    switch (role.kind) {
      case Role::whole:
        if constexpr (std::is_same_v<T, std::nullptr_t>) return deliverNothing();
        [[fallthrough]];
      case Role::wholeOrNull: {
        const std::size_t at = beginValue();
        Unwritable unwritable = writeScalar(v);
        return deliver(at, std::move(unwritable));
      }
      case Role::either: return takeEither(role, json::value(v));
      default: return deliverNothing();
    }
  }

  template <class T>
  Unwritable writeScalar(T v) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      out_ += "null";
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? std::string_view("true") : std::string_view("false");
    } else if constexpr (std::is_same_v<T, double>) {
      if (auto written = AppendJsonDouble(out_, v); !written) return written.error();
    } else {
      char digits[24];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
      out_.append(digits, end);
    }
    return std::nullopt;
  }

  // A member named in a template that also holds "*" is selected by its own
  // template, or where that selects nothing by the "*" one: both are applied
  // to the value read whole.
  void startBuild(const Role& role) {
    building_ = role;
    buildDepth_ = 1;
    stack_.reset();
  }

  void leaveBuilt() {
    if (--buildDepth_ == 0) takeEither(building_, stack_.release());
  }

  void takeEither(const Role& role, json::value&& v) {
    // A selection that yields nothing has taken nothing from the value.
    std::optional<json::value> selected = FilterJSON(*role.tmpl, std::move(v), decodeText_);
    if (!selected) selected = FilterJSON(*role.every, std::move(v), decodeText_);
    if (!selected) return deliverNothing();
    const std::size_t at = beginValue();
    auto written = AppendJson(out_, *selected, kSelectionText);
    deliver(at, written ? std::nullopt : Unwritable(written.error()));
  }

  void decode(const Role& role, std::string_view text) {
    auto decoded = parseFiltered(text, role, decodeText_, true);
    if (!decoded || !*decoded) return deliverNothing();
    SelectionText& selection = **decoded;
    const std::size_t at = beginValue();
    if (!selection) return deliver(at, selection.error());
    out_ += *selection;
    deliver(at);
  }

  // `tmpl` is null for an object kept whole.
  void openObject(const json::object* tmpl) {
    Frame frame;
    frame.textAt = beginValue();
    frame.contentAt = out_.size();
    frame.entries = entries_.size();
    frame.keys = keys_.size();
    frame.tmpl = tmpl;
    if (!tmpl) {
      frame.kind = Frame::anyMember;
      frame.whole = true;
    } else if (const json::value* every = tmpl->if_contains(kStarKey)) {
      frame.kind = Frame::anyMember;
      frame.every = every;
    } else {
      entries_.resize(entries_.size() + tmpl->size());
    }
    frames_.push_back(std::move(frame));
  }

  void openList(Role itemRole, bool whole) {
    Frame frame;
    frame.kind = Frame::eachItem;
    frame.whole = whole;
    frame.next = itemRole;
    frame.textAt = beginValue();
    frame.contentAt = out_.size();
    frames_.push_back(std::move(frame));
    out_ += '[';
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
    if (frame.whole) {
      frame.next = {Role::wholeOrNull};
    } else {
      const json::key_value_pair* named = memberNamed(*frame.tmpl, key);
      frame.next = roleOfAnyMember(named ? &named->value() : nullptr, *frame.every);
    }
    frame.keyAt = kNone;
    if (frame.next.kind == Role::nothing) return;
    frame.keyAt = keys_.size();
    frame.keyLength = key.size();
    keys_.append(key);
  }

  // A selected value, whose text begins at `at`, goes to the document, to the
  // entry of the current key or to the open list.
  void deliver(std::size_t at, Unwritable unwritable = std::nullopt) {
    if (frames_.empty()) {
      selected_ = true;
      unwritable_ = std::move(unwritable);
      return;
    }
    Frame& frame = frames_.back();
    const std::size_t length = out_.size() - at;
    switch (frame.kind) {
      case Frame::byName:
        if (frame.slot != kNone) entries_[frame.entries + frame.slot] = {true, at, length, 0, 0, std::move(unwritable)};
        break;
      case Frame::anyMember:
        entries_.push_back({true, at, length, frame.keyAt, frame.keyLength, std::move(unwritable)});
        break;
      case Frame::eachItem:
        ++frame.items;
        if (unwritable && !frame.unwritable) frame.unwritable = std::move(unwritable);
        break;
    }
  }

  // Nothing selected still counts for a key: it undoes what an earlier
  // member of the same key selected.
  void deliverNothing() {
    if (frames_.empty()) return;
    const Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::byName:
        if (frame.slot != kNone) entries_[frame.entries + frame.slot].selected = false;
        break;
      case Frame::anyMember:
        if (frame.keyAt != kNone) entries_.push_back({false, 0, 0, frame.keyAt, frame.keyLength, std::nullopt});
        break;
      case Frame::eachItem: break;
    }
  }

  std::string_view keyOf(const Frame& frame, std::size_t entry) const {
    if (frame.kind == Frame::byName) return (frame.tmpl->begin() + (entry - frame.entries))->key();
    return std::string_view(keys_).substr(entries_[entry].keyAt, entries_[entry].keyLength);
  }

  static void put(Entry& into, Entry& from) {
    into.selected = from.selected;
    into.textAt = from.textAt;
    into.textLength = from.textLength;
    into.unwritable = std::move(from.unwritable);
    from.selected = false;
    from.unwritable.reset();
  }

  // A repeated key keeps the value it was given last, as Boost's object does:
  // the last selection moves to the first entry of its key and the others are
  // emptied.
  void keepLastOfRepeatedKeys(const Frame& frame) {
    const std::size_t begin = frame.entries;
    const std::size_t n = entries_.size() - begin;
    const auto key = [&](std::size_t i) { return keyOf(frame, begin + i); };
    const auto entry = [&](std::size_t i) -> Entry& { return entries_[begin + i]; };
    if (n <= 16) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
          if (key(j) == key(i)) put(entry(i), entry(j));
      return;
    }
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      const int c = key(a).compare(key(b));
      return c < 0 || (c == 0 && a < b);
    });
    for (std::size_t g = 0; g < n;) {
      std::size_t next = g + 1;
      for (; next < n && key(order_[next]) == key(order_[g]); ++next) put(entry(order_[g]), entry(order_[next]));
      g = next;
    }
  }

  // The selected members, written in key order over the texts of the values.
  void closeObject() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.kind == Frame::anyMember) keepLastOfRepeatedKeys(frame);
    order_.clear();
    for (std::size_t i = frame.entries; i < entries_.size(); ++i)
      if (entries_[i].selected) order_.push_back(i);
    if (order_.empty() && !frame.whole) {
      entries_.resize(frame.entries);
      keys_.resize(frame.keys);
      out_.resize(frame.textAt);
      return deliverNothing();
    }
    const auto byKey = [&](std::size_t a, std::size_t b) { return keyOf(frame, a) < keyOf(frame, b); };
    if (!std::is_sorted(order_.begin(), order_.end(), byKey)) std::sort(order_.begin(), order_.end(), byKey);
    // Each member's key, with the comma before it and the colon after it.
    Unwritable unwritable;
    keyTexts_.clear();
    keyEnds_.clear();
    for (const std::size_t i : order_) {
      if (!keyTexts_.empty()) keyTexts_ += ',';
      AppendJsonString(keyTexts_, keyOf(frame, i), kSelectionText.escapeHTML);
      keyTexts_ += ':';
      keyEnds_.push_back(keyTexts_.size());
      if (entries_[i].unwritable && !unwritable) unwritable = std::move(entries_[i].unwritable);
    }
    if (!writeMembersInPlace(frame.contentAt)) writeMembersAfresh(frame.contentAt);
    entries_.resize(frame.entries);
    keys_.resize(frame.keys);
    deliver(frame.textAt, std::move(unwritable));
  }

  // Where the values lie in key order and each moves only towards the end,
  // the members are written from the last to the first over the values' own
  // text. A large object is mostly written so: its members come in key order
  // and hold most of the text.
  bool writeMembersInPlace(std::size_t contentAt) {
    std::size_t valuesBefore = 0;
    std::size_t lastEnd = contentAt;
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const Entry& e = entries_[order_[k]];
      const std::size_t to = contentAt + 1 + keyEnds_[k] + valuesBefore;
      if (e.textAt < lastEnd || to < e.textAt) return false;
      lastEnd = e.textAt + e.textLength;
      valuesBefore += e.textLength;
    }
    const std::size_t end = contentAt + 1 + keyTexts_.size() + valuesBefore + 1;
    if (end > out_.size()) out_.resize(end);
    char* text = out_.data();
    for (std::size_t k = order_.size(); k-- > 0;) {
      const Entry& e = entries_[order_[k]];
      valuesBefore -= e.textLength;
      const std::size_t keyAt = k ? keyEnds_[k - 1] : 0;
      const std::size_t to = contentAt + 1 + keyEnds_[k] + valuesBefore;
      std::memmove(text + to, text + e.textAt, e.textLength);
      std::memcpy(text + contentAt + 1 + keyAt + valuesBefore, keyTexts_.data() + keyAt, keyEnds_[k] - keyAt);
    }
    text[contentAt] = '{';
    text[end - 1] = '}';
    out_.resize(end);
    return true;
  }

  void writeMembersAfresh(std::size_t contentAt) {
    members_.clear();
    members_ += '{';
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const Entry& e = entries_[order_[k]];
      const std::size_t keyAt = k ? keyEnds_[k - 1] : 0;
      members_.append(keyTexts_, keyAt, keyEnds_[k] - keyAt);
      members_.append(out_, e.textAt, e.textLength);
    }
    members_ += '}';
    out_.resize(contentAt);
    out_ += members_;
  }

  void closeList() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (!frame.items && !frame.whole) {
      out_.resize(frame.textAt);
      return deliverNothing();
    }
    out_ += ']';
    deliver(frame.textAt, std::move(frame.unwritable));
  }

  const Role root_;
  const bool decodeText_;
  const bool decodedText_;

  std::string out_;  // the selection's text as far as it is written
  bool selected_ = false;
  Unwritable unwritable_;

  std::vector<Frame> frames_;
  std::vector<Entry> entries_;
  std::string keys_;  // keys of the open anyMember frames' entries
  std::vector<std::size_t> order_;
  std::string keyTexts_;              // an object's keys as written, while it is put together
  std::vector<std::size_t> keyEnds_;  // where each of them ends
  std::string members_;               // an object's text while it is put together
  std::string key_;                   // a key arriving in parts
  std::string text_;                  // a text arriving in parts
  PreciseNumber number_;

  std::size_t skipDepth_ = 0;   // open containers of a value that is only read
  std::size_t buildDepth_ = 0;  // open containers of a value built whole
  Role building_;
  json::value_stack stack_;
};

using filteringParser = json::basic_parser<filteringHandler>;

// Reads `piece` on; `more` is false for the text's end. The handler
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

Expected<std::optional<SelectionText>> parseFiltered(std::string_view text, Role root, bool decodeText,
                                                     bool decodedText) {
  try {
    filteringParser parser(OutsideJSONOptions(), root, decodeText, decodedText);
    if (auto read = readOn(parser, text, false); !read) return read.error();
    return parser.handler().Result();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Expected<std::optional<SelectionText>> ParseFiltered(const json::value& tmpl, std::string_view text, bool decodeText) {
  return parseFiltered(text, roleOf(tmpl), decodeText, false);
}

struct FilteredParser::State {
  State(const json::value& tmpl, bool decodeText, std::size_t room)
      : parser(OutsideJSONOptions(), roleOf(tmpl), decodeText, false, room) {}
  filteringParser parser;
  std::optional<Error> failed;
};

FilteredParser::FilteredParser(const json::value& tmpl, bool decodeText, std::size_t room)
    : state_(std::make_unique<State>(tmpl, decodeText, room)) {}

FilteredParser::~FilteredParser() = default;

Expected<void> FilteredParser::Write(std::string_view piece) {
  if (state_->failed) return *state_->failed;
  auto read = readOn(state_->parser, piece, true);
  if (!read) state_->failed = read.error();
  return read;
}

Expected<std::optional<SelectionText>> FilteredParser::Finish() {
  if (state_->failed) return *state_->failed;
  if (auto read = readOn(state_->parser, {}, false); !read) return read.error();
  return state_->parser.handler().Result();
}

}  // namespace dravik::utils
