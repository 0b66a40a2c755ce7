// The one rule for texts the system hands us (strerror, FormatMessage,
// strsignal): every error text of ours starts in lower case, so the first
// letter is lowered unless it opens an acronym ("RPC struct is bad").
#pragma once

#include <string>

#include "encoding/ascii.h"

namespace kovra::platform {

inline void LowerErrorTextStart(std::string& text) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!text.empty() && upper(text[0]) && !(text.size() > 1 && upper(text[1]))) {
    text[0] = encoding::AsciiLower(text[0]);
  }
}

}  // namespace kovra::platform
