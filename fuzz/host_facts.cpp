// The host facts file: a file that decodes yields exactly the values its
// members hold, whatever else the file holds.
#include <boost/json/parse.hpp>

#include "fuzz/check.hpp"
#include "system/host_facts.hpp"

namespace {

namespace json = boost::json;
using dravik::fuzz::Require;

// The member at `path` as a text, empty where it is missing or null.
std::string textAt(const json::value& root, std::initializer_list<std::string_view> path) {
  // Only the pointer moves down the tree, so no subtree is copied. A step into a non-object, or to
  // a key that is absent, ends the walk with an empty text.
  const json::value* at = &root;
  for (auto key : path) {
    const auto* object = at->if_object();
    at = object ? object->if_contains(key) : nullptr;
    if (!at) return {};
  }
  // A null, number or object at the end of the path also reads as empty, so callers cannot tell it
  // from a missing member.
  return at->is_string() ? std::string(at->get_string()) : std::string();
}

void checkAddress(const json::value& root, const dravik::system::ipAddrStruct& address, std::string_view iface,
                  std::string_view family) {
  Require(address.address == textAt(root, {"network", iface, family, "address"}), "an address is the file's");
  Require(address.gateway == textAt(root, {"network", iface, family, "gateway"}), "a gateway is the file's");
  Require(address.dynamic == textAt(root, {"network", iface, family, "dynamic"}), "a dynamic address is the file's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = dravik::fuzz::AsText(data, size);
  const auto info = dravik::system::parseSystemInfo(text);
  // Rejected input ends the run: the checks bind only what the decoder accepts.
  if (!info) return 0;
  boost::system::error_code error;
  const json::value root = json::parse(text, error);
  Require(!error && root.is_object(), "only a JSON object decodes");
  // The text is parsed a second time with Boost.JSON as the reference. Each key is paired with a
  // pointer to its decoded member, and an interface left unset is skipped.
  for (auto [name, iface] : {std::pair{"eth0", &info->network.eth0}, std::pair{"eth1", &info->network.eth1}}) {
    if (!*iface) continue;
    checkAddress(root, (*iface)->ipv4, name, "ipv4");
    checkAddress(root, (*iface)->ipv6, name, "ipv6");
  }
  // The comparison runs from decoded entries to the file, so a key found only in the file is not
  // reported.
  for (const auto& [key, value] : info->dockerGwbridge)
    Require(value == textAt(root, {"docker_gwbridge", key}), "a bridge entry is the file's");
  if (info->version) {
    Require(info->version->patch == textAt(root, {"version", "patch"}), "the patch version is the file's");
    Require(info->version->ova == textAt(root, {"version", "ova"}), "the image version is the file's");
  }
  return 0;
}
