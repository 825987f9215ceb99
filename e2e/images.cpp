// Keeping the controller's image library in step with the management
// server's, seeding new images, and the nodes' upgrade states.
#include "e2e/images.hpp"

#include <algorithm>
#include <map>

#include "common/http/redact_url.hpp"
#include "common/json_text.hpp"
#include "e2e/controller_call.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"
#include "utils/jsonutils.hpp"

namespace dravik::e2e {
namespace json = boost::json;
namespace {

// The zero default of syncType is a value flagsFor refuses, so a request whose mode was never read
// cannot select one by accident.
struct syncRequestStruct {
  std::vector<std::string> imageList;
  std::uint8_t syncType = 0;
  std::string baseUrl;
};

// The steps one sync takes: add uploads listed images the controller lacks, deleteWanted removes
// listed images it has, and deleteUnwanted removes images it has that are not listed.
struct syncFlags {
  bool add = false;
  bool deleteWanted = false;
  bool deleteUnwanted = false;
};

// Any ill-typed part fails the whole request, so syncDeviceImages never acts on half a list. An
// absent or null imageList is an empty list, not an error.
Expected<syncRequestStruct> decodeSyncRequest(std::string_view text) {
  auto parsed = ParseControllerJSON(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the request is not a JSON object");
  const auto& object = parsed->get_object();
  syncRequestStruct request;
  if (auto read = ReadMember(object, "syncType", request.syncType); !read) return read.error();
  if (auto read = ReadMember(object, "baseUrl", request.baseUrl); !read) return read.error();
  const json::value* list = object.if_contains("imageList");
  if (!list || list->is_null()) return request;
  if (!list->is_array()) return Error("member \"imageList\" is not a list of texts");
  for (const auto& item : list->get_array()) {
    // A null entry is kept as an empty text instead of being dropped, so the result has as many
    // entries as the list that was sent.
    if (item.is_null()) {
      request.imageList.emplace_back();
      continue;
    }
    if (!item.is_string()) return Error("member \"imageList\" is not a list of texts");
    request.imageList.emplace_back(item.get_string());
  }
  return request;
}

// Type 1 makes the library match the list, type 2 does so only onboard, and type 3 removes what is
// listed. For example, type 2 on an external deployment gives {true, false, false}: images are
// added and nothing is deleted. Any other number is an error, which ends the sync before the
// controller is asked anything.
Expected<syncFlags> flagsFor(std::uint8_t syncType, bool onboard) {
  switch (syncType) {
    case 1: return syncFlags{true, false, true};
    case 2: return syncFlags{true, false, onboard};
    case 3: return syncFlags{false, true, false};
    default: return Errorf("Unsupported SyncType {}", syncType);
  }
}

// The result is a view into `path`, so the text behind it must outlive it. "a/b/img.bin" gives
// "img.bin", a path without a slash is returned whole, and one ending in a slash gives an empty
// name.
std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name the controller gives the image the management server offers at `path`.
std::string wantedName(std::string_view path) {
  // The directories have to go first, since the prefix is looked for at the start of the file
  // name: "/files/zarvix60ghz-1.bin" becomes "zarvix60ghz-1.bin" and then "1.bin". A name without
  // the prefix is kept as it is.
  auto name = baseName(path);
  if (name.starts_with(kImageFilePrefix)) name.remove_prefix(kImageFilePrefix.size());
  return std::string(name);
}

// Takes at most one slash from each side of the seam and puts one back, so "base/" with "/img.bin"
// and "base" with "img.bin" both give "base/img.bin".
std::string imageURL(std::string_view baseUrl, std::string_view path) {
  if (baseUrl.ends_with('/')) baseUrl.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string url(baseUrl);
  url += '/';
  url += path;
  return url;
}

// Both texts go through AppendJsonString, so quotes or backslashes in an image name or URL cannot
// break the body. The key "name" with the value "a" gives {"name":"a"}.
std::string requestBody(std::string_view key, std::string_view value) {
  std::string body = "{";
  AppendJsonString(body, key);
  body += ':';
  AppendJsonString(body, value);
  body += '}';
  return body;
}

// The reply of an addition or deletion: a refusal is logged, and only a
// reply that cannot be read fails.
Expected<void> logChangeReply(std::string_view text) {
  auto parsed = ParseControllerJSON(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the reply is not a JSON object");
  const auto& object = parsed->get_object();
  const json::value* success = object.if_contains("success");
  // A missing or non-boolean "success" counts as a refusal just as false does. The empty result
  // tells the caller nothing of it, so syncDeviceImages puts the name of a refused upload on its
  // seeding list too.
  if (!success || !success->is_bool() || !success->get_bool()) {
    log().Errorf("{}", text);
    return {};
  }
  const json::value* message = object.if_contains("message");
  if (message && message->is_string()) {
    log().Infof("{}", std::string_view(message->get_string()));
  } else {
    // A message that is not text is logged as JSON, and an absent one as null.
    auto written = ToJson(message ? *message : json::value());
    log().Infof("{}", written ? *written : std::string());
  }
  return {};
}

// Whether a seed reply says "success" true; anything else leaves the image to
// be seeded again.
bool seedDone(std::string_view text) {
  auto parsed = ParseControllerJSON(text);
  if (!parsed || !parsed->is_object()) return false;
  const json::value* success = parsed->get_object().if_contains("success");
  return success && success->is_bool() && success->get_bool();
}

// The defaults are also what a node without an "upgradeStatus" reports: status 0 with an empty
// request id and reason.
struct nodeUpgradeStatus {
  std::string version;
  std::uint8_t status = 0;
  std::string reqId;
  std::string reason;
};

// A status report of another shape than expected is passed over.
std::optional<nodeUpgradeStatus> decodeNodeUpgradeStatus(const json::value& report) {
  if (!report.is_object()) return std::nullopt;
  nodeUpgradeStatus node;
  if (!ReadMember(report.get_object(), "vantrelVersion", node.version)) return std::nullopt;
  // Two tests are needed here: the outer one catches a member of the wrong type and drops the
  // report, the inner one an absent member, which keeps the version and leaves the rest at its
  // defaults.
  auto upgrade = ObjectMember(report.get_object(), "upgradeStatus");
  if (!upgrade) return std::nullopt;
  if (*upgrade) {
    if (!ReadMember(**upgrade, "usType", node.status)) return std::nullopt;
    if (!ReadMember(**upgrade, "reason", node.reason)) return std::nullopt;
    if (!ReadMember(**upgrade, "upgradeReqId", node.reqId)) return std::nullopt;
  }
  return node;
}

// A node missing from the topology, or one without a numeric status, counts as offline. The number
// is read as a double because a JSON number may be held as a signed, unsigned or floating value; 2
// is online, 1 is not.
bool online(const std::map<std::string, json::object>& topology, const std::string& mac) {
  const auto node = topology.find(mac);
  if (node == topology.end()) return false;
  const json::value* status = node->second.if_contains("status");
  return status && status->is_number() && status->to_number<double>() > 1;
}

// The seeder and the names are taken by value so that they live in this coroutine's frame:
// seedUploadedImage is a member coroutine and uses the seeder through `this` until it ends. Nobody
// waits for the outcome, so a timeout or cancellation is only logged.
boost::asio::awaitable<void> seedInBackground(imageSeeder seeder, std::vector<std::string> names,
                                              std::chrono::steady_clock::duration limit) {
  auto seeded = co_await seeder.seedUploadedImage(std::move(names), limit);
  if (!seeded) log().Debugf("Seeding ended: {}", seeded.error());
}

}  // namespace

// A null entry is skipped, but an ill-typed one fails the whole list. With a shortened list,
// syncDeviceImages would take images the controller has for missing ones and upload them again.
Expected<std::vector<std::string>> DecodeImageNames(std::string_view text) {
  auto parsed = ParseControllerJSON(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the image list is not a JSON object");
  std::vector<std::string> names;
  const json::value* images = parsed->get_object().if_contains("images");
  if (!images || images->is_null()) return names;
  if (!images->is_array()) return Error("member \"images\" is not an array");
  for (const auto& image : images->get_array()) {
    if (image.is_null()) continue;
    if (!image.is_object()) return Error("an image is not a JSON object");
    std::string name;
    if (auto read = ReadMember(image.get_object(), "name", name); !read) return read.error();
    names.push_back(std::move(name));
  }
  return names;
}

// The path is appended to the service URL as it is, so it must begin with a slash.
boost::asio::awaitable<Expected<http::Response>> imageSeeder::call(std::string path, std::string method,
                                                                   std::string body) const {
  co_return co_await callController(client, ctx, apiServiceURL + path, std::move(method), std::move(body));
}

// A name is sent for seeding only once the controller lists it. Names not listed yet, and those
// whose seed request fails or is refused, are returned for the next pass.
boost::asio::awaitable<std::vector<std::string>> imageSeeder::seedAttempt(std::vector<std::string> names) const {
  auto response = co_await call("/api/v2/listUpgradeImages", "GET", "");
  Expected<std::vector<std::string>> existing = response ? DecodeImageNames(response->body) : response.error();
  if (!existing) {
    log().Errorf("Error while fetching image list from e2e {}", existing.error());
    // A failed listing costs just this pass: all names go back to the caller to be tried again.
    co_return names;
  }
  std::vector<std::string> remaining;
  for (auto& name : names) {
    if (std::find(existing->begin(), existing->end(), name) == existing->end()) {
      remaining.push_back(std::move(name));
      continue;
    }
    // requestBody copies the name into the body, so `name` is still whole when it is moved into
    // the remaining list below.
    auto reply = co_await call("/api/v2/seedUpgradeImage", "POST", requestBody("imageName", name));
    if (!reply || !seedDone(reply->body)) remaining.push_back(std::move(name));
  }
  co_return remaining;
}

// The first pass runs at once and later ones after each tick, with just the names left over. With
// the default 5 seconds and 15 minutes that is about 180 passes at most. The limit is checked
// between passes, so a pass already running is not cut short.
boost::asio::awaitable<Expected<void>> imageSeeder::seedUploadedImage(std::vector<std::string> names,
                                                                      std::chrono::steady_clock::duration limit) const {
  if (deployment == "external") {
    log().Debugf("Images only to be seeded in case of onboard deployment");
    co_return Expected<void>();
  }
  if (names.empty()) {
    log().Debugf("No image to be seeded");
    co_return Expected<void>();
  }
  const auto start = std::chrono::steady_clock::now();
  auto remaining = co_await seedAttempt(std::move(names));
  while (!remaining.empty()) {
    // A false result means the context has ended, and no further request may be made for it.
    const bool running = co_await ctx->Sleep(tick);
    if (!running) co_return Error("seeding cancelled");
    if (std::chrono::steady_clock::now() - start >= limit) co_return Error("request timed out");
    remaining = co_await seedAttempt(std::move(remaining));
  }
  co_return Expected<void>();
}

// The request, its type and the controller's current list must all be good before anything is
// changed. From then on a failure with one image is logged and the rest go on, so the reply says
// success even if single uploads or deletions failed.
boost::asio::awaitable<Expected<apiResponseStruct>> E2E::syncDeviceImages(std::string body) {
  auto request = decodeSyncRequest(body);
  if (!request) {
    log().Errorf("{}", request.error());
    co_return request.error();
  }
  const auto flags = flagsFor(request->syncType, system_->GetDeployment() == "onboard");
  if (!flags) {
    log().Errorf("Error in syncDeviceImages{}", flags.error());
    co_return flags.error();
  }
  auto existing = co_await getDeviceImageList();
  if (!existing) {
    log().Errorf("{}", existing.error());
    co_return existing.error();
  }

  std::vector<std::string> wanted;
  std::vector<std::string> added;
  for (const auto& path : request->imageList) {
    log().Debugf("Processing Image {}", path);
    std::string name = wantedName(path);
    // The name is copied here because it may be moved into `added` below. It is recorded whether
    // or not the upload works, so the clean-up pass spares each listed image.
    wanted.push_back(name);
    bool found = false;
    for (const auto& image : *existing) {
      // The controller's entry is reduced to its last path part before comparing, as the wanted
      // name was.
      if (baseName(image) != name) continue;
      log().Infof("Image {} already exists", name);
      found = true;
      break;
    }
    log().Infof("bFound {}", found);
    if (!found && flags->add) {
      auto url = imageURL(request->baseUrl, path);
      log().Infof("Uploading {}", http::RedactURL(url));
      auto uploaded = co_await uploadDeviceImage(std::move(url));
      if (uploaded) {
        added.push_back(std::move(name));
      } else {
        log().Errorf("{}", uploaded.error());
      }
    }
    if (found && flags->deleteWanted) {
      auto deleted = co_await deleteDeviceImage(name);
      if (!deleted) log().Errorf("{}", deleted.error());
    }
  }
  // `existing` was read before the uploads, so this pass cannot come across an image that was just
  // added.
  if (flags->deleteUnwanted) {
    for (const auto& image : *existing) {
      const auto name = baseName(image);
      if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) continue;
      auto deleted = co_await deleteDeviceImage(std::string(name));
      if (!deleted) log().Errorf("{}", deleted.error());
    }
  }
  if (ctx_) {
    // Without a context, that is before Init, nothing is seeded. The seeder gets copies of the
    // client, URL and deployment, and the reply below does not wait for it.
    imageSeeder seeder{client_, APIServiceURL_, ctx_, system_->GetDeployment(), seedTiming_.tick};
    ctx_->Spawn(seedInBackground(std::move(seeder), std::move(added), seedTiming_.limit), [](std::exception_ptr) {});
  }
  co_return apiResponseStruct{true, nullptr};
}

boost::asio::awaitable<Expected<void>> E2E::uploadDeviceImage(std::string url) {
  auto response = co_await invokeAPI("/api/v2/addUpgradeImage", "POST", requestBody("imageUrl", url));
  // A failed call and an unreadable reply end in the same result, so both are logged once below.
  Expected<void> result = response ? logChangeReply(response->body) : Expected<void>(response.error());
  if (!result) log().Errorf("Error while uploading image to e2e {}", result.error());
  co_return result;
}

boost::asio::awaitable<Expected<void>> E2E::deleteDeviceImage(std::string name) {
  auto response = co_await invokeAPI("/api/v2/delUpgradeImage", "POST", requestBody("name", name));
  Expected<void> result = response ? logChangeReply(response->body) : Expected<void>(response.error());
  if (!result) log().Errorf("Error while deleting image from e2e {}", result.error());
  co_return result;
}

boost::asio::awaitable<Expected<std::vector<std::string>>> E2E::getDeviceImageList() {
  auto response = co_await invokeAPI("/api/v2/listUpgradeImages", "GET", "");
  Expected<std::vector<std::string>> names = response ? DecodeImageNames(response->body) : response.error();
  if (!names) log().Errorf("Error while fetching image list from e2e {}", names.error());
  co_return names;
}

// The nodes are copied out because the parsed document ends with this coroutine. If two nodes
// share a MAC, the later one wins. A topology without a node list is an error here, not an empty
// map.
boost::asio::awaitable<Expected<std::map<std::string, json::object>>> E2E::getTopologyNodesByMAC() {
  std::map<std::string, json::object> nodes;
  auto response = co_await invokeAPI("/api/v2/getTopology", "GET", "");
  if (!response) co_return response.error();
  auto parsed = ParseControllerJSON(response->body);
  // Turning a wrong top-level type into a parse error lets one branch log both cases.
  if (parsed && !parsed->is_object()) parsed = Error("the topology is not a JSON object");
  if (!parsed) {
    log().Errorf("Error while parsing Topology Message {}", parsed.error());
    co_return parsed.error();
  }
  const json::value* list = parsed->get_object().if_contains("nodes");
  if (!list || !list->is_array()) co_return Error("GetTopology does not contains nodes info");
  // A node without a text "mac_addr" cannot be looked up and is passed over.
  for (const auto& node : list->get_array()) {
    if (!node.is_object()) continue;
    const json::value* mac = node.get_object().if_contains("mac_addr");
    if (!mac || !mac->is_string()) continue;
    nodes.insert_or_assign(std::string(mac->get_string()), node.get_object());
  }
  co_return nodes;
}

// Joins two answers: the version and upgrade state come from the status dump, the online flag from
// the topology, and failure of either fails the call. The result is a JSON object keyed by MAC in
// sorted order; a requested MAC without a usable report is left out.
boost::asio::awaitable<Expected<std::string>> E2E::getDeviceUpgradeStatus(std::vector<std::string> macs) {
  log().Debugf("Fetching Status Dump");
  auto response = co_await invokeAPI("/api/v2/getCtrlStatusDump", "GET", "");
  if (!response) {
    log().Errorf("Error while fetching Status Dump {}", response.error());
    co_return response.error();
  }
  log().Debugf("Controller Status Dump {}", response->body);
  auto dump = ParseControllerJSON(response->body);
  if (!dump) co_return dump.error();
  if (!dump->is_object()) co_return Error("the status dump is not a JSON object");
  auto reports = ObjectMember(dump->get_object(), "statusReports");
  if (!reports) co_return reports.error();
  auto topology = co_await getTopologyNodesByMAC();
  if (!topology) co_return topology.error();

  std::map<std::string, nodeUpgradeStatus> selected;
  if (*reports) {
    for (const auto& report : **reports) {
      // The report's own key, not the text the caller passed, names the node in the output and is
      // looked up in the topology, where it must match exactly.
      const std::string mac(report.key());
      if (!utils::StringArrayContains(macs, mac, false)) continue;
      if (auto node = decodeNodeUpgradeStatus(report.value())) selected.insert_or_assign(mac, std::move(*node));
    }
  }
  std::string out = "{";
  for (const auto& [mac, node] : selected) {
    // The opening brace alone has size 1, so the first node gets no comma before it.
    if (out.size() > 1) out += ',';
    AppendJsonString(out, mac);
    out += ":{\"version\":";
    AppendJsonString(out, node.version);
    // std::to_string widens the 8-bit status to an int, so 7 is written as the digit 7 and not as
    // a control character.
    out += ",\"status\":" + std::to_string(node.status) + ",\"reqId\":";
    AppendJsonString(out, node.reqId);
    out += ",\"reason\":";
    AppendJsonString(out, node.reason);
    out += ",\"online\":";
    out += online(*topology, mac) ? "true" : "false";
    out += '}';
  }
  out += '}';
  co_return out;
}

}  // namespace dravik::e2e
