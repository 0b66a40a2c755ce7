// Line input of the control tool: answers typed on the terminal, with or
// without echo. Reads go byte by byte straight to the descriptor, so a line
// read here never swallows input meant for a later read or a child program.
#pragma once

#include <string>

#include "errors/error.h"
#include "platform/errno_error.h"

namespace kovra::ctl {

using platform::ErrnoError;

// Writes `prompt` to standard output and reads one line from `fd` with the
// terminal's echo switched off (restored afterwards). Echo goes off before
// the prompt appears, so nothing typed ahead of the read is shown. A signal
// that ends the tool meanwhile (Ctrl-C, quit, hang-up, kill) restores the
// echo first. Fails when `fd` is not a terminal (after writing the prompt),
// or with "EOF" when the input ends before any character. Backspace removes
// the previous character; carriage returns are dropped. The line end is not
// part of the result, and no line end is written.
Result<std::string> ReadPassword(int fd, std::string_view prompt);

// Reads one line from `fd` up to and without its line feed. Fails with "EOF"
// when the input ends before a line feed.
Result<std::string> ReadLine(int fd);

}  // namespace kovra::ctl
