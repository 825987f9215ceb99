/*
 * Runs the raw input through the shared round-trip check with the JSON reader and writer.
 */
#include "config/json_codec.hpp"
#include "fuzz/config_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dravik::fuzz::CheckRoundTrip(dravik::fuzz::AsText(data, size), dravik::config::readJson, dravik::config::writeJson);
  return 0;
}
