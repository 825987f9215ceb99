/*
 * Reads the arguments from left to right into an MgmtCommandLine, whose defaults stand for options
 * not given. The first error ends the parse, and when an option is repeated the last value wins.
 * Whether the TLS files come as a pair is checked after the loop, since either may come first.
 */
#include "sim/mgmt_command_line.hpp"

#include <charconv>

namespace dravik::sim {

std::string MgmtUsage() {
  return "usage: mgmtsim [--port N] [--tls-cert FILE --tls-key FILE] [--scenario demo|none] [--account ID]\n"
         "  --port N          port on 127.0.0.1 (default 8443; 0 picks a free one)\n"
         "  --tls-cert FILE   PEM certificate chain; with --tls-key the port also speaks TLS\n"
         "  --tls-key FILE    PEM private key of the certificate\n"
         "  --scenario NAME   demo: acknowledge, claim, then RPC, bulk API and stats requests;\n"
         "                    none: only answer discovery and record (default demo)\n"
         "  --account ID      account the demo claims the device for (default demo-account)\n"
         "  --help            this text\n";
}

Expected<MgmtCommandLine> ParseMgmtCommandLine(const std::vector<std::string_view>& args) {
  MgmtCommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view option = args[i];
    if (option == "--help" || option == "-h") {
      line.help = true;
      continue;
    }
    if (i + 1 == args.size()) return Errorf("{} needs a value", option);
    // Takes the next argument whatever it looks like, so "--account --help" sets the account to
    // --help.
    const std::string_view value = args[++i];
    if (option == "--port") {
      unsigned port = 0;
      // from_chars stops at the first character that is not a digit, hence the check on `end`: 80x
      // is refused there, -1 and an empty value by `error`, and 70000 by the range.
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port > 65535)
        return Errorf("--port: not a port number: {}", value);
      line.port = static_cast<std::uint16_t>(port);
    } else if (option == "--tls-cert") {
      line.tlsCertFile = value;
    } else if (option == "--tls-key") {
      line.tlsKeyFile = value;
    } else if (option == "--scenario") {
      if (value != "demo" && value != "none") return Errorf("--scenario: demo or none, not {}", value);
      line.scenario = value;
    } else if (option == "--account") {
      if (value.empty()) return Error("--account: an empty account");
      line.accountId = value;
    } else {
      return Errorf("unknown option {}", option);
    }
  }
  // An empty file name counts as not given. The check applies with --help too.
  if (line.tlsCertFile.empty() != line.tlsKeyFile.empty()) return Error("--tls-cert and --tls-key go together");
  return line;
}

}  // namespace dravik::sim
