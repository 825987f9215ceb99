#include "common/http/url.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>

namespace dravik::http {
namespace urls = boost::urls;

Expected<Target> ParseURL(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Errorf("parse \"{}\": {}", text, parsed.error().message());
  const urls::url_view& url = *parsed;

  Target target;
  switch (url.scheme_id()) {
    case urls::scheme::http: target.port = 80; break;
    case urls::scheme::https:
      target.secure = true;
      target.port = 443;
      break;
    default: return Errorf("unsupported protocol scheme \"{}\"", std::string_view(url.scheme()));
  }

  switch (url.host_type()) {
    case urls::host_type::name: target.host = url.host_name(); break;
    case urls::host_type::ipv4:
      target.host = url.host_ipv4_address().to_string();
      target.hostIsAddress = true;
      break;
    case urls::host_type::ipv6:
      target.host = url.host_ipv6_address().to_string();
      target.hostIsAddress = true;
      break;
    default: break;
  }
  if (target.host.empty()) return Errorf("parse \"{}\": no usable host", text);
  // A name decoded from escapes ("%00", "%0A") goes to the resolver and into
  // the TLS handshake; a zero byte there would end it early and name another host.
  if (std::ranges::any_of(target.host, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
    return Errorf("parse \"{}\": invalid character in host name", text);

  // Boost.URL 1.81 reads "host:8a/x" as port 8 and a path "a/x" without its
  // leading slash, and "host:n" as no port and a path "n": after an authority
  // a path must start with one, so what follows the host is no valid port.
  if (!url.encoded_path().empty() && !url.encoded_path().starts_with('/'))
    return Errorf("parse \"{}\": invalid port after host", text);

  // An empty port means the scheme's own, as for a missing one.
  if (url.has_port() && !url.port().empty()) {
    const std::string_view port = url.port();
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535)
      return Errorf("parse \"{}\": invalid port \"{}\"", text, port);
    target.port = static_cast<std::uint16_t>(number);
  }

  target.hostHeader = url.port().empty() ? std::string(url.encoded_host()) : std::string(url.encoded_host_and_port());
  if (url.encoded_path().empty()) target.requestTarget = "/";
  target.requestTarget += url.encoded_target();
  return target;
}

}  // namespace dravik::http
