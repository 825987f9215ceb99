// Node lookups in the controller's topology.
#include <cstdio>

#include "common/json_text.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/log.hpp"
#include "logging/list_text.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace json = boost::json;
namespace {

struct nodeNameStruct {
  std::string name;
  std::string macAddr;
};

// The node list read for name lookups: ill-typed parts are skipped, and the
// first of them is reported beside what could be read.
struct nodeNameList {
  std::vector<nodeNameStruct> nodes;
  std::optional<Error> error;
};

// Even on an error the nodes read so far are returned, so the caller must look at both fields. An
// absent or null "nodes" gives an empty list without an error.
nodeNameList decodeNodeNames(std::string_view text) {
  nodeNameList list;
  auto parsed = ParseControllerJSON(text);
  if (!parsed) {
    list.error = parsed.error();
    return list;
  }
  if (!parsed->is_object()) {
    list.error = Error("the topology is not a JSON object");
    return list;
  }
  const json::value* nodes = parsed->get_object().if_contains("nodes");
  if (!nodes || nodes->is_null()) return list;
  if (!nodes->is_array()) {
    list.error = Error("member \"nodes\" is not an array");
    return list;
  }
  for (const auto& node : nodes->get_array()) {
    // A null node becomes an empty entry. Were it ever matched, its empty name would still make
    // getNodeNameFromMAC answer that the node was not found.
    if (node.is_null()) {
      list.nodes.emplace_back();
      continue;
    }
    if (!node.is_object()) {
      if (!list.error) list.error = Error("a node is not a JSON object");
      continue;
    }
    nodeNameStruct entry;
    // Both members are read before either result is checked, so a node with an ill-typed name
    // keeps its MAC and can still be matched. The entry is stored in any case.
    auto name = ReadMember(node.get_object(), "name", entry.name);
    auto mac = ReadMember(node.get_object(), "mac_addr", entry.macAddr);
    if (!list.error && !name) list.error = name.error();
    if (!list.error && !mac) list.error = mac.error();
    list.nodes.push_back(std::move(entry));
  }
  return list;
}

// The online state of each node; any ill-typed part fails the whole list.
Expected<std::vector<std::string>> decodeOnlineMACs(std::string_view text) {
  auto parsed = ParseControllerJSON(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the topology is not a JSON object");
  const json::value* nodes = parsed->get_object().if_contains("nodes");
  std::vector<std::string> macs;
  if (!nodes || nodes->is_null()) return macs;
  if (!nodes->is_array()) return Error("member \"nodes\" is not an array");
  for (const auto& node : nodes->get_array()) {
    // A null node is skipped here, while any other non-object fails the list.
    if (node.is_null()) continue;
    if (!node.is_object()) return Error("a node is not a JSON object");
    std::string mac;
    // Starting from 0 means that a status that is not filled in counts as offline.
    std::uint8_t status = 0;
    if (auto read = ReadMember(node.get_object(), "mac_addr", mac); !read) return read.error();
    if (auto read = ReadMember(node.get_object(), "status", status); !read) return read.error();
    // The controller's online states are 2 and above.
    if (!mac.empty() && status > 1) macs.push_back(std::move(mac));
  }
  return macs;
}

}  // namespace

// The name is escaped into the body by AppendJsonString, so any text can be asked for.
boost::asio::awaitable<Expected<json::object>> E2E::getNode(std::string name) {
  std::string body = "{\"name\":";
  AppendJsonString(body, name);
  body += '}';
  auto response = co_await invokeAPI("/api/v2/getNode", "POST", std::move(body));
  if (!response) co_return response.error();
  auto parsed = ParseControllerJSON(response->body);
  if (!parsed) co_return parsed.error();
  if (!parsed->is_object()) co_return Error("the node is not a JSON object");
  // The object is moved out of the local document, which spares a copy of the whole node.
  co_return std::move(parsed->get_object());
}

// Looks the MAC up by exact text in a freshly fetched topology and stops at the first match. A
// parse problem is logged at once but returned only if a named node was found; otherwise the
// answer is that the node was not found.
boost::asio::awaitable<Expected<std::string>> E2E::getNodeNameFromMAC(std::string mac) {
  auto response = co_await invokeAPI("/api/v2/getTopology", "GET", "");
  if (!response) co_return response.error();
  const auto list = decodeNodeNames(response->body);
  if (list.error) log().Errorf("{}", *list.error);
  const nodeNameStruct* found = nullptr;
  // Collects one line per compared pair, up to and including the match, and writes them to
  // standard output in one go after the loop instead of through the logger.
  std::string trace;
  for (const auto& node : list.nodes) {
    trace += node.macAddr;
    trace += ' ';
    trace += mac;
    trace += '\n';
    if (node.macAddr == mac) {
      // The pointer refers into `list`, which stays unchanged until the coroutine ends.
      found = &node;
      break;
    }
  }
  std::fwrite(trace.data(), 1, trace.size(), stdout);
  std::fflush(stdout);
  // A matching node with an empty name is treated like no match, so a caller never receives an
  // empty name as success.
  if (!found || found->name.empty()) co_return Errorf("Node not found {}", mac);
  // A name read from a partly broken list is not trusted.
  if (list.error) co_return *list.error;
  co_return found->name;
}

// Any well-formed JSON is passed on, whatever its type, so the caller must check for an object
// itself, as addTopologyFacts does.
boost::asio::awaitable<Expected<json::value>> E2E::getTopology() {
  auto response = co_await invokeAPI("/api/v2/getTopology", "GET", "");
  if (!response) co_return response.error();
  auto parsed = ParseControllerJSON(response->body);
  if (!parsed) {
    log().Errorf("{}", parsed.error());
    co_return parsed.error();
  }
  co_return std::move(*parsed);
}

// A failed call and an ill-typed topology are both returned as errors, so an empty list means that
// no node was online.
boost::asio::awaitable<Expected<std::vector<std::string>>> E2E::GetOnlineNodeMACList() {
  log().Debugf("Fetching MAC list");
  auto response = co_await invokeAPI("/api/v2/getTopology", "GET", "");
  if (!response) {
    log().Errorf("Error while fetching topology {}", response.error());
    co_return response.error();
  }
  auto macs = decodeOnlineMACs(response->body);
  if (!macs) {
    log().Errorf("Error while fetching topology {}", macs.error());
    co_return macs.error();
  }
  log().Debugf("MAC List {}", logging::ListText(*macs));
  co_return macs;
}

}  // namespace dravik::e2e
