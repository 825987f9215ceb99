/*
 * Parses the simulator's options into a SimCommandLine, stopping at the first error. Each option
 * is split into a name and a value, and then a chain of name checks converts the value,
 * range-checks it and stores it. Names and values are views into the caller's arguments; what the
 * result keeps as text is copied into strings.
 */
#include "sim/command_line.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace dravik::sim {
namespace {

// The whole text must be a number within lo and hi, both included: "80x" fails because parsing
// stops before the end, and "-1" fails for unsigned types. The range test is written as a negation
// so that NaN, which compares false with everything, is refused too.
template <class Number>
Expected<Number> number(std::string_view name, std::string_view text, Number lo, Number hi) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !(value >= lo && value <= hi))
    return Errorf("--{}: expected a number from {} to {}, not \"{}\"", name, lo, hi, text);
  return value;
}

}  // namespace

std::string SimUsage() {
  return "Usage: ctlrsim [options]\n"
         "Serves a simulated E2E controller API on 127.0.0.1 and ::1.\n"
         "\n"
         "  --port N             port for both addresses (default 8080; 0 picks a free one)\n"
         "  --nodes N            nodes in the generated mesh, 1 to 100000 (default 10)\n"
         "  --seed N             seed of the generated mesh and events (default 1)\n"
         "  --event-rate R       random events per second on the streams (default 1; 0 for none)\n"
         "  --fielddiag-polls N  download polls until a field-diagnostics file is ready (default 3)\n"
         "  --fielddiag-dir DIR  where field-diagnostics files are written (default: a temporary\n"
         "                       directory removed on exit)\n"
         "  --fault PATH=FAULT   answer PATH with a fault; FAULT is status:CODE, body:TEXT,\n"
         "                       huge:BYTES, close, hang or slow:MS (repeatable)\n"
         "  --help               show this text\n";
}

Expected<SimCommandLine> ParseSimCommandLine(const std::vector<std::string_view>& args) {
  SimCommandLine line;
  // Set before the loop, so that an option given by the user overrides them.
  line.options.port = 8080;
  line.options.eventRate = 1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after this, so a bad option later in the line still returns an error
      // instead of the help.
      line.help = true;
      continue;
    }
    if (!arg.starts_with("--")) return Errorf("unexpected argument \"{}\"", arg);
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const auto equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken even if it begins with dashes: "--port --seed" tries "--seed"
      // as the port and fails as a number.
      value = args[++i];
    }
    // Comes before the name is looked up, so an unknown option at the end of the line is reported
    // as missing its value.
    if (!value) return Errorf("--{}: missing value", name);

    if (name == "port") {
      // Parsed wider than the 16-bit field, so 70000 is read whole and refused by the range before
      // the cast.
      auto port = number<unsigned>(name, *value, 0, 65535);
      if (!port) return port.error();
      line.options.port = static_cast<std::uint16_t>(*port);
    } else if (name == "nodes") {
      auto nodes = number<std::size_t>(name, *value, 1, kMaxNodes);
      if (!nodes) return nodes.error();
      line.options.nodes = *nodes;
    } else if (name == "seed") {
      auto seed = number<std::uint64_t>(name, *value, 0, UINT64_MAX);
      if (!seed) return seed.error();
      line.options.seed = *seed;
    } else if (name == "event-rate") {
      auto rate = number<double>(name, *value, 0, 100000);
      if (!rate) return rate.error();
      line.options.eventRate = *rate;
    } else if (name == "fielddiag-polls") {
      auto polls = number<unsigned>(name, *value, 1, 1000);
      if (!polls) return polls.error();
      line.options.fieldDiagPolls = *polls;
    } else if (name == "fielddiag-dir") {
      // Reached by "--fielddiag-dir=", where a value is present but empty.
      if (value->empty()) return Error("--fielddiag-dir: missing value");
      line.options.fieldDiagDir = std::string(*value);
    } else if (name == "fault") {
      // The first "=" separates the two: "/x=status:503" gives path "/x" and fault "status:503". A
      // path therefore cannot contain "=", while the fault text can.
      const auto equals = value->find('=');
      if (equals == std::string_view::npos || equals == 0 || (*value)[0] != '/')
        return Errorf("--fault: expected PATH=FAULT with PATH starting with /, not \"{}\"", *value);
      auto fault = ParseFault(value->substr(equals + 1));
      if (!fault) return fault.error();
      // Appended in the order given; a path named twice gets two entries.
      line.faults.emplace_back(std::string(value->substr(0, equals)), std::move(*fault));
    } else {
      return Errorf("unknown option --{}", name);
    }
  }
  return line;
}

}  // namespace dravik::sim
