/*
 * Parses the agent's options into a CommandLine, or into a text and status to exit with. A table
 * of flags drives both halves: the parser looks names up in it and stores values through its
 * pointers, and the usage text is printed from it. Defaults are put in the result before parsing,
 * so an option that is not given keeps its default, and one given twice keeps the last value.
 */
#include "main/command_line.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace dravik::entry {
namespace {

// One of the two pointers is set, as isBool tells: boolean for a switch, text otherwise. The
// parser follows it without a null check, so a new table row must keep them in step.
struct Flag {
  std::string name;
  std::string usage;
  std::string defaultValue;  // text, as shown in the usage
  bool isBool = false;
  std::string* text = nullptr;
  bool* boolean = nullptr;
};

// Double-quoted with backslash escapes, as the usage text shows defaults. Not
// named quoted: std::quoted would win the call for a non-const string.
std::string doubleQuoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string usage(const std::string& program, std::vector<Flag> flags) {
  // Sorts its own copy, so the caller's table keeps its order.
  std::sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& flag : flags) {
    std::string line = "  -" + flag.name;
    if (!flag.isBool) line += " string";
    // "  -v" is 4 characters, so its description follows on the same line; "  -c string" is longer
    // and pushes it to the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.usage;
    if (!flag.isBool && !flag.defaultValue.empty()) line += " (default " + doubleQuoted(flag.defaultValue) + ")";
    out += line + "\n";
  }
  return out;
}

// Accepts just these spellings; "yes" or "tRUE" gives nullopt, which the caller reports as an
// error.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

std::variant<CommandLine, CommandLineExit> ParseCommandLine(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const std::string& base) {
  CommandLine result;
  result.configPath = base + "/config/config.yml";
  result.dataDir = base + "/data";
  result.certsDir = base + "/../package/certs";
  std::vector<Flag> flags = {
      {"c", "Location of configuration file", result.configPath, false, &result.configPath},
      {"d", "Location of Data Directory", result.dataDir, false, &result.dataDir},
      {"certs", "Location of certs Directory", result.certsDir, false, &result.certsDir},
      {"t", "token for Onboarding using vantrelId, This will not be saved", "", false, &result.token},
      {"v", "Display Dravik version", "false", true, nullptr, &result.showVersion},
  };
  auto fail = [&](const std::string& message) { return CommandLineExit{2, message + "\n" + usage(program, flags)}; };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or a word without a dash ends parsing; it and whatever follows are ignored
    // without an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::optional<std::string> value;
    // Splits at the first "=", so "-c=a=b" gives the value "a=b", and "-c=" gives an empty value,
    // not a missing one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto flag = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == name; });
    if (flag == flags.end()) {
      // Checked only after the table lookup fails, so a flag defined as "h" or "help" would take
      // precedence.
      if (name == "help" || name == "h") return CommandLineExit{0, usage(program, flags)};
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->isBool) {
      // A switch does not consume the next argument: "-v false" sets it to true and then stops at
      // "false". Only "-v=false" turns it off.
      if (!value) {
        *flag->boolean = true;
      } else if (auto b = parseBool(*value)) {
        *flag->boolean = *b;
      } else {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", doubleQuoted(*value), name));
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken whatever it looks like: "-c -d" makes "-d" the configuration path.
      value = args[++i];
    }
    *flag->text = *value;
  }
  return result;
}

}  // namespace dravik::entry
