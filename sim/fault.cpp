/*
 * Faults are built by small factories that change only the fields their kind needs, and ParseFault
 * maps the command-line text onto those same factories. FaultScript keeps one fault per path under
 * a mutex; Take hands out a copy and counts the use, so a caller acts on it without holding the
 * lock.
 */
#include "sim/fault.hpp"

#include <charconv>

namespace dravik::sim {

Fault Fault::status(unsigned code, std::string body) {
  Fault fault;
  fault.kind = Kind::status;
  fault.code = code;
  fault.text = std::move(body);
  return fault;
}

Fault Fault::body(std::string text, unsigned code) {
  Fault fault = status(code, std::move(text));
  fault.kind = Kind::body;
  return fault;
}

Fault Fault::huge(std::uint64_t bytes) {
  Fault fault;
  fault.kind = Kind::huge;
  // The smallest JSON array is "[]", two bytes; the writer also subtracts 2 from this unsigned
  // count, which would wrap for 0 or 1.
  fault.bytes = bytes < 2 ? 2 : bytes;
  return fault;
}

Fault Fault::close() {
  Fault fault;
  fault.kind = Kind::close;
  return fault;
}

Fault Fault::hang() {
  Fault fault;
  fault.kind = Kind::hang;
  return fault;
}

Fault Fault::slow(std::chrono::milliseconds delay) {
  Fault fault;
  fault.kind = Kind::slow;
  fault.delay = delay;
  return fault;
}

Fault Fault::times(int count) const {
  Fault fault = *this;
  fault.remaining = count;
  return fault;
}

namespace {

template <class Int>
std::optional<Int> parseNumber(std::string_view text) {
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "12x";
  // overflow arrives as an error code.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

Expected<Fault> ParseFault(std::string_view text) {
  // Only the first colon splits, so "body:a:b" keeps "a:b" as its text.
  const auto colon = text.find(':');
  const std::string_view kind = text.substr(0, colon);
  const std::string_view argument = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  // Tells "body:", a valid empty body, from "body", which is refused.
  const bool hasArgument = colon != std::string_view::npos;
  if (kind == "close" && !hasArgument) return Fault::close();
  if (kind == "hang" && !hasArgument) return Fault::hang();
  if (kind == "body" && hasArgument) return Fault::body(std::string(argument));
  if (kind == "status" && hasArgument) {
    const auto code = parseNumber<unsigned>(argument);
    if (!code || *code < 100 || *code > 999) return Errorf("fault {}: status code must be 100 to 999", text);
    return Fault::status(*code);
  }
  if (kind == "huge" && hasArgument) {
    const auto bytes = parseNumber<std::uint64_t>(argument);
    if (!bytes) return Errorf("fault {}: size must be a number of bytes", text);
    return Fault::huge(*bytes);
  }
  if (kind == "slow" && hasArgument) {
    const auto ms = parseNumber<std::uint32_t>(argument);
    if (!ms) return Errorf("fault {}: delay must be a number of milliseconds", text);
    return Fault::slow(std::chrono::milliseconds(*ms));
  }
  return Errorf("fault {}: expected status:CODE, body:TEXT, huge:BYTES, close, hang or slow:MS", text);
}

void FaultScript::Set(std::string path, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.insert_or_assign(std::move(path), std::move(fault));
}

void FaultScript::Clear(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (auto it = faults_.find(path); it != faults_.end()) faults_.erase(it);
}

void FaultScript::ClearAll() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::optional<Fault> FaultScript::Take(std::string_view path) {
  std::lock_guard lock(mutex_);
  const auto it = faults_.find(path);
  if (it == faults_.end()) return std::nullopt;
  Fault fault = it->second;
  // With a count of 2, the first call leaves 1, the second reaches 0 and erases the entry, and the
  // third finds nothing. A negative count is left alone and never runs out.
  if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
  return fault;
}

}  // namespace dravik::sim
