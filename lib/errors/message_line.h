// An error's message as a program prints it on a line of its own.
#pragma once

#include <string>

#include "errors/error.h"

namespace kovra {

// The message without the line ends at its end (some texts carry one), so
// that printing it with one line end leaves no blank line behind.
std::string MessageLine(const Error& err);

}  // namespace kovra
