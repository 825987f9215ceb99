// The envelope of a message from the management server: whatever decodes
// encodes again, and that text decodes to the same message and encodes to the
// same text, "data" and "stats" byte for byte. The decoder takes texts that
// are not UTF-8 as they are, the encoder writes valid JSON and puts U+FFFD in
// place of such bytes: a message holding them only has to encode stably.
#include <boost/json/parse.hpp>

#include "agent/resp_struct.hpp"
#include "fuzz/check.hpp"

namespace dravik::agent {
namespace {

bool same(const std::optional<respDeviceStruct>& a, const std::optional<respDeviceStruct>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->deviceName == b->deviceName && a->mac == b->mac;
}

bool same(const respStruct& a, const respStruct& b) {
  return a.MsgType == b.MsgType && a.Msg == b.Msg && a.Stats == b.Stats && a.AccountID == b.AccountID &&
         a.QzsTime == b.QzsTime && a.MACs == b.MACs && a.Interval == b.Interval && a.ETime == b.ETime &&
         a.FileName == b.FileName && a.ContentType == b.ContentType && a.URL == b.URL && a.TimeStamp == b.TimeStamp &&
         a.Message == b.Message && a.ErrCode == b.ErrCode && same(a.Device, b.Device);
}

}  // namespace
}  // namespace dravik::agent

namespace {

bool isValidJson(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 10000;
  boost::system::error_code error;
  (void)boost::json::parse(text, error, {}, options);
  return !error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik::agent;
  using dravik::fuzz::Require;
  const std::string_view text = dravik::fuzz::AsText(data, size);
  const auto decoded = DecodeRespStruct(text);
  if (!decoded) return 0;
  const auto encoded = EncodeRespStruct(*decoded);
  Require(encoded.has_value(), "a decoded envelope encodes");
  const auto again = DecodeRespStruct(*encoded);
  Require(again.has_value(), "an encoded envelope decodes");
  const auto twice = EncodeRespStruct(*again);
  Require(twice.has_value(), "a re-encoded envelope encodes");
  if (isValidJson(text)) {
    Require(same(*decoded, *again), "an envelope re-encodes to an equal value");
    Require(*twice == *encoded, "encoding an envelope is stable");
  }
  const auto thrice = DecodeRespStruct(*twice);
  Require(thrice && same(*again, *thrice), "an encoded envelope keeps its value");
  const auto fourth = EncodeRespStruct(*thrice);
  Require(fourth && *fourth == *twice, "encoding an encoded envelope is stable");
  return 0;
}
