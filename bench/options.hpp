// The benchmarks' command lines: flags ("--keep") and options with a value
// ("--calls 200"), each with what it sets.
#pragma once

#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace dravik::bench {

struct Option {
  std::string_view name;
  bool takesValue = true;
  // Throws (std::stoul and the like do) when the value does not convert.
  std::function<void(const std::string& value)> set;
};

// False for an unknown name, a missing value or one that `set` refused.
inline bool ParseOptions(int argc, char** argv, std::span<const Option> options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    const Option* option = nullptr;
    for (const Option& candidate : options) {
      if (candidate.name == name) option = &candidate;
    }
    if (option == nullptr) return false;
    std::string value;
    if (option->takesValue) {
      if (i + 1 >= argc) return false;
      value = argv[++i];
    }
    try {
      option->set(value);
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

}  // namespace dravik::bench
