/*
 * Turns a decoded error body into one line of text, with the details joined inside brackets, and
 * wraps that line as an error value. Missing fields leave their places blank, so an empty body
 * gives "Message:  ()".
 */
#include "utils/response/error_response.h"

#include <fmt/format.h>

namespace kovra::response {

std::string ErrorDetail::Message() const {
  return fmt::format("Property: {}, Message: {} ({})", Property, ErrorMessage, ErrorCode);
}

std::string ErrorResponseMessage::Message() const {
  std::string out = fmt::format("Message: {} ({})", ErrorMessage, ErrorCode);
  if (!Details.empty()) {
    std::string details;
    for (size_t i = 0; i < Details.size(); ++i) {
      if (i > 0) details += "; ";
      details += Details[i].Message();
    }
    out += fmt::format(" [{}]", details);
  }
  return out;
}

::kovra::Error ErrorResponseMessage::ToError() const { return ::kovra::Error::New(Message()); }

}  // namespace kovra::response
