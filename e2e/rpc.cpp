// RPC pass-through: the management server's calls of the controller's API,
// the auxiliary services and the agent's own resources, answered in the
// shape of JSON-RPC. The caller's "data" and "id" and the service's reply
// travel as the raw JSON text they came in, byte for byte.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse_options.hpp>

#include "common/json_check.hpp"
#include "common/json_text.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace json = boost::json;
namespace {

constexpr std::int16_t kParseError = -32700;
constexpr std::int16_t kInternalError = -32603;
constexpr std::int16_t kServerError = -32000;

const std::map<std::int16_t, std::string_view> rpcErrorNames = {
    {-32700, "Parse error"},         {-32600, "Invalid Request"}, {-32601, "Method not found"},
    {-32602, "rpcErrInvalidParams"}, {-32603, "Internal error"},  {-32000, "Server error"},
};

struct RPCRequest {
  std::string url;
  std::string method;
  std::string data;  // raw JSON text; empty when absent
  std::string id;    // raw JSON text; empty when absent
};

struct rpcError {
  std::int16_t code = 0;
  std::string Message;
};

struct RPCResponse {
  std::string message;  // raw JSON text of the service's reply; empty leaves it out
  unsigned status = 0;
  std::optional<rpcError> error;
  std::string id;  // raw JSON text; empty writes null
  std::string url;
};

// A reply is checked, never decoded, since it is embedded as it came; with
// the same leniency as for the controller's answers read elsewhere: deep
// nesting and stray bytes inside texts are accepted.
Expected<void> validateJSON(std::string_view text) {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  return CheckJSON(text, options);
}

std::size_t skipString(std::string_view text, std::size_t at) {
  for (++at; at < text.size() && text[at] != '"'; ++at)
    if (text[at] == '\\') ++at;
  return at + 1;
}

// Where the value starting at `at` ends, in a document known to be valid.
std::size_t skipValue(std::string_view text, std::size_t at) {
  if (text[at] == '"') return skipString(text, at);
  if (text[at] != '{' && text[at] != '[') return text.find_first_of(",}] \t\r\n", at);
  int depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = skipString(text, at);
      continue;
    }
    ++at;
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return at;
  }
  return at;
}

std::size_t skipBlanks(std::string_view text, std::size_t at) {
  const auto next = text.find_first_not_of(" \t\r\n", at);
  return next == std::string_view::npos ? text.size() : next;
}

// The raw text of each top-level member of `object`, a valid JSON object; a
// key given twice keeps its last value, as the decoded document does.
std::map<std::string, std::string_view> rawMembers(std::string_view object) {
  std::map<std::string, std::string_view> members;
  std::size_t at = skipBlanks(object, object.find('{') + 1);
  while (at < object.size() && object[at] == '"') {
    const std::size_t keyEnd = skipString(object, at);
    const std::string_view rawKey = object.substr(at, keyEnd - at);
    std::string key(rawKey.substr(1, rawKey.size() - 2));
    if (key.find('\\') != std::string::npos) {
      auto decoded = ParseControllerJSON(rawKey);
      if (decoded && decoded->is_string()) key = decoded->get_string();
    }
    const std::size_t valueStart = skipBlanks(object, skipBlanks(object, keyEnd) + 1);
    const std::size_t valueEnd = skipValue(object, valueStart);
    members[std::move(key)] = object.substr(valueStart, valueEnd - valueStart);
    at = skipBlanks(object, skipBlanks(object, valueEnd) + 1);
  }
  return members;
}

Expected<RPCRequest> decodeRPCRequest(std::string_view message) {
  auto parsed = ParseControllerJSON(message);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the RPC request is not a JSON object");
  RPCRequest request;
  if (auto read = ReadMember(parsed->get_object(), "url", request.url); !read) return read.error();
  if (auto read = ReadMember(parsed->get_object(), "method", request.method); !read) return read.error();
  const auto raw = rawMembers(message);
  if (const auto data = raw.find("data"); data != raw.end()) request.data = data->second;
  if (const auto id = raw.find("id"); id != raw.end() && id->second != "null") request.id = id->second;
  return request;
}

RPCResponse constructJSONRPCErrResp(std::int16_t code, const RPCRequest& request, std::string message) {
  if (message.empty()) {
    if (const auto name = rpcErrorNames.find(code); name != rpcErrorNames.end()) message = name->second;
  }
  log().Errorf("Command error: {} {}", request.url, message);
  RPCResponse response;
  response.error = rpcError{code, std::move(message)};
  response.id = request.id;
  return response;
}

// Members in the order the server reads them: result, error, id, url.
Expected<std::string> encodeRPCResponse(const RPCResponse& response) {
  if (!response.message.empty()) {
    if (auto valid = validateJSON(response.message); !valid)
      return Errorf("the reply is not a JSON document: {}", valid.error());
  }
  std::string out = R"({"result":{)";
  if (!response.message.empty()) {
    out += R"("message":)";
    out += response.message;
    out += ',';
  }
  out += fmt::format(R"("status":{}}})", response.status);
  if (response.error) {
    out += fmt::format(R"(,"error":{{"code":{},"Message":)", response.error->code);
    AppendJsonString(out, response.error->Message);
    out += '}';
  }
  out += R"(,"id":)";
  out += response.id.empty() ? std::string_view("null") : std::string_view(response.id);
  out += R"(,"url":)";
  AppendJsonString(out, response.url);
  out += '}';
  return out;
}

}  // namespace

boost::asio::awaitable<Expected<std::string>> E2E::ExecRPC(std::string message) {
  auto request = decodeRPCRequest(message);
  if (!request) {
    static_cast<void>(constructJSONRPCErrResp(kParseError, RPCRequest{}, request.error().Message()));
    co_return request.error();
  }

  RPCResponse response;
  std::optional<http::Response> answer;
  if (request->url.find("/agent/") == std::string::npos) {
    auto invoked = co_await invokeAPI(request->url, request->method, request->data);
    if (invoked) {
      answer = std::move(*invoked);
    } else {
      response = constructJSONRPCErrResp(kInternalError, *request, invoked.error().Message());
    }
  } else {
    answer = co_await invokeAgentAPI(request->url, request->method, request->data);
  }
  if (answer && answer->status == 200) {
    response.status = 200;
    response.message = std::move(answer->body);
  } else if (answer) {
    log().Errorf("Response from API service, status:{}, data:{}", answer->status, answer->body);
    response = constructJSONRPCErrResp(kServerError, *request, "");
  }
  response.id = request->id;
  response.url = request->url;
  co_return encodeRPCResponse(response);
}

}  // namespace dravik::e2e
