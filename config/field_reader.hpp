// Reads the configuration's fields from a parsed file of either format. The
// format gives the reader its view of the parsed tree:
//   Node                  a cheap handle of one value;
//   Members(node, path)   an object's members in the file's order, null
//                         standing for an empty object, or the error that
//                         the value is no object (or has a bad key);
//   Read(node, path, out) one value into a text, a flag or an unsigned
//                         number, null emptying it, or the error.
// `path` names the value in error texts ("log.level", "" for the document).
// Keys the file leaves out keep what `document` held; unknown keys are ignored.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "config/document.hpp"
#include "config/fields.hpp"

namespace dravik::config {

template <class Format>
class FieldReader {
 public:
  using Node = typename Format::Node;

  // Stops at the first error and returns it; `document` may then be half
  // updated, so callers read into a copy.
  static Expected<void> Read(const Node& root, Document& document) {
    FieldReader reader("");
    reader.enter(root);
    if (reader.result_) ListFields(reader, document);
    return reader.result_;
  }

  template <class Value>
  void field(std::string_view key, Value& out, Omit) {
    if (const Node* node = find(key)) result_ = Format::Read(*node, pathOf(key), out);
  }

  // A map's members are all texts; entries the file names are added.
  void field(std::string_view key, std::map<std::string, std::string>& map, Omit) {
    const Node* node = find(key);
    if (node == nullptr) return;
    FieldReader entries(pathOf(key));
    entries.enter(*node);
    for (const auto& [name, value] : entries.members_) {
      if (!entries.result_) break;
      entries.result_ = Format::Read(value, entries.pathOf(name), map[name]);
    }
    result_ = std::move(entries.result_);
  }

  template <class Body>
  void section(std::string_view key, Omit, Body body) {
    const Node* node = find(key);
    if (node == nullptr) return;
    FieldReader inner(pathOf(key));
    inner.enter(*node);
    if (inner.result_) body(inner);
    result_ = std::move(inner.result_);
  }

 private:
  explicit FieldReader(std::string path) : path_(std::move(path)) {}

  void enter(const Node& node) {
    auto members = Format::Members(node, path_);
    if (members) {
      members_ = std::move(*members);
    } else {
      result_ = members.error();
    }
  }

  // The value of `key`, or null when the file leaves it out or an error has
  // ended the reading.
  const Node* find(std::string_view key) const {
    if (!result_) return nullptr;
    for (const auto& [name, value] : members_) {
      if (name == key) return &value;
    }
    return nullptr;
  }

  std::string pathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  std::string path_;
  std::vector<std::pair<std::string, Node>> members_;
  Expected<void> result_;
};

}  // namespace dravik::config
