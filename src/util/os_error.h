// Texts of failed operating-system calls, in the one form every message of the program uses.
//
// Pure functions, safe from any thread (strerror_r underneath).
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace doz::util {

// The system's text for the errno value `err` as the C library words it ("No such file or
// directory").
std::string systemErrorText(int err);

// The system's text for the errno value `err` with its first letter in lower case ("no
// such file or directory"); a text that opens with an initialism keeps its capitals.
std::string errnoText(int err);

// "<path>: <why>": a failure tied to one file.
Error pathError(std::string_view path, std::string_view why, ErrorKind kind = ErrorKind::Io);

// "<op> <path>: <errnoText(err)>": a failed call on one file ("open /tmp/x: permission
// denied").
Error pathError(std::string_view op, std::string_view path, int err,
                ErrorKind kind = ErrorKind::Io);

}  // namespace doz::util
