/*
 * Turns the argument list, plus an optional password from the environment, into filled-in options
 * or an exit status. One table of option names drives both the usage text and the parsing: an
 * argument is split into name and value, the name is looked up, and the value is stored through
 * the member pointer found in the table. Mistakes and help requests print to the given stream and
 * return without options, which tells the caller to stop.
 */
#include "command_line.hpp"

#include <array>
#include <string_view>

namespace dravik::dropcheck {
namespace {

constexpr int kHelpStatus = 0;
// Differs from the 1 that main.cpp returns when a well-formed command line leads to a failure.
constexpr int kUsageErrorStatus = 2;

struct OptionDefinition {
  std::string_view name;
  std::string_view description;
  // Lets one assignment in parseCommandLine serve every option, so a new option needs only a
  // member and a table row.
  std::string Options::*field;
};

// Sorted by name: the usage text lists the options in this order.
constexpr std::array<OptionDefinition, 5> kOptions{{
    {"localFile", "Local file to upload", &Options::localFile},
    {"password", "SFTP password", &Options::password},
    {"remotePath", "SFTP path to check or upload", &Options::remotePath},
    {"server", "SFTP server address", &Options::server},
    {"user", "SFTP username", &Options::user},
}};

const OptionDefinition* findOption(std::string_view name) {
  for (const OptionDefinition& option : kOptions) {
    if (option.name == name) {
      return &option;
    }
  }
  return nullptr;
}

void printUsage(std::string_view program, std::FILE* out) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const OptionDefinition& option : kOptions) {
    text += "  -" + std::string(option.name) + " string\n    \t" + std::string(option.description) + "\n";
  }
  text += "\nWhen -password is not given, the password is read from the environment\nvariable ";
  text += kPasswordVariable;
  text += ", which keeps it out of the process list.\n";
  std::fputs(text.c_str(), out);
}

CommandLine usageError(const std::string& message, std::string_view program, std::FILE* out) {
  std::fputs((message + "\n").c_str(), out);
  printUsage(program, out);
  return CommandLine{std::nullopt, kUsageErrorStatus};
}

}  // namespace

CommandLine parseCommandLine(std::span<char* const> args, const char* passwordFromEnvironment, std::FILE* diagnostics) {
  const std::string_view program = args.empty() ? "dropcheck" : args.front();
  Options options;
  bool passwordGiven = false;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    std::string_view name = arg.substr(1);
    // Drops a second dash, so "--user" and "-user" mean the same; "--" alone ends the options.
    if (name[0] == '-') {
      if (name.size() == 1) {
        break;
      }
      name.remove_prefix(1);
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError("bad flag syntax: " + std::string(arg), program, diagnostics);
    }

    std::optional<std::string_view> value;
    // Splits at the first '=' only: "-password=a=b" gives the name "password" and the value "a=b".
    // With "-user=" the value is present but empty, so the next argument is not consumed.
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const OptionDefinition* option = findOption(name);
    if (option == nullptr) {
      // Reached only for names not in the table, so a table entry called "h" or "help" would take
      // precedence.
      if (name == "h" || name == "help") {
        printUsage(program, diagnostics);
        return CommandLine{std::nullopt, kHelpStatus};
      }
      return usageError("flag provided but not defined: -" + std::string(name), program, diagnostics);
    }
    // The next argument is the value even when it starts with a dash: a
    // password may well do so.
    if (!value && i + 1 < args.size()) {
      value = args[++i];
    }
    if (!value) {
      return usageError("flag needs an argument: -" + std::string(name), program, diagnostics);
    }
    options.*(option->field) = std::string(*value);
    // Tracks that the option was given, not that it has text: an explicit "-password=" still keeps
    // the environment from supplying one.
    passwordGiven = passwordGiven || option->field == &Options::password;
  }

  if (!passwordGiven && passwordFromEnvironment != nullptr) {
    options.password = passwordFromEnvironment;
  }
  return CommandLine{std::move(options), 0};
}

}  // namespace dravik::dropcheck
