// The error kind of operations that a deployment does not offer.
#pragma once

#include <string>

#include "common/error.hpp"

namespace dravik::qzerrors {

inline Error ErrNotImplemented(std::string msg) { return Error(std::move(msg), ErrorKind::not_implemented); }

inline bool IsNotImplemented(const Error& error) { return error.Kind() == ErrorKind::not_implemented; }

}  // namespace dravik::qzerrors
