/*
 * Formats the benchmark's call message and its fixed JSON answer directly as text.
 */
#include "bench/rpc_call.hpp"

#include <fmt/format.h>

namespace dravik::bench {

std::string CallText(std::size_t id) {
  return fmt::format(R"({{"msgType":151,"data":{{"url":"{}","method":"get","id":{}}}}})", kBenchPath, id);
}

std::string BenchAnswer() {
  std::string answer = R"({"nodes":[)";
  // The size is tested before a node is added, so the answer ends a little past 1000 bytes.
  for (int i = 0; answer.size() < 1000; ++i) {
    if (i > 0) answer += ',';
    answer += fmt::format(R"({{"name":"node-{:04}","mac_addr":"02:01:00:00:{:02x}:{:02x}","status":2}})", i, i / 256,
                          i % 256);
  }
  answer += "]}";
  return answer;
}

}  // namespace dravik::bench
