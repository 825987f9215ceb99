#include "logging/caller.hpp"

#include <fmt/format.h>

namespace dravik::logging {
namespace {

constexpr std::string_view kProjectNamespace = "dravik::";
constexpr std::string_view kOperator = "operator";

bool startsOperatorName(std::string_view signature, std::size_t i) {
  if (!signature.substr(i).starts_with(kOperator)) return false;
  if (i > 0 && signature[i - 1] != ':' && signature[i - 1] != ' ') return false;
  const std::size_t next = i + kOperator.size();
  if (next >= signature.size()) return false;
  const char c = signature[next];
  const bool identifierGoesOn = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return !identifierGoesOn;
}

}  // namespace

std::string callerFunction(std::string_view signature) {
  if (const auto with = signature.find(" [with "); with != std::string_view::npos)
    signature = signature.substr(0, with);

  std::string name;
  int parens = 0;
  int angles = 0;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    const char c = signature[i];
    if (parens == 0 && startsOperatorName(signature, i)) {
      // The operator's symbol ("<", "()", " bool") would upset the bracket
      // counting: copy everything up to its parameter list.
      const std::size_t symbol = i + kOperator.size();
      std::size_t end = signature.substr(symbol).starts_with("()") ? symbol + 2 : signature.find('(', symbol);
      if (end == std::string_view::npos) end = signature.size();
      name.append(signature.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c == '(') {
      ++parens;
      continue;
    }
    if (c == ')') {
      --parens;
      // After the parameter list only a nested scope (a lambda, a local
      // class) still belongs to the name; " const" and the like do not.
      if (parens == 0 && angles == 0 && !signature.substr(i + 1).starts_with("::")) break;
      continue;
    }
    if (parens > 0) continue;
    if (c == '<') ++angles;
    if (c == '>') --angles;
    if (c == ' ' && angles == 0) {
      name.clear();  // what came so far was the return type or a specifier
      continue;
    }
    name += c;
  }
  if (name.starts_with(kProjectNamespace)) name.erase(0, kProjectNamespace.size());
  return name;
}

std::string callerFile(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}", file, where.line());
}

}  // namespace dravik::logging
