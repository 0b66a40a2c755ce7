// The server's two shapes of error answer: the OAuth error body of the
// authentication service, and the error body of the role and host stores.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"
#include "utils/model/record.h"

namespace kovra::response {

// OAuth 2.0 error body; every field is left out when empty.
struct ErrorResponse {
  std::string Error;  // an OAuth error word, e.g. "invalid_grant"
  std::string ErrorDescription;
  std::string ErrorURI;
  KOVRA_JSON_RECORD(ErrorResponse, OmitEmpty("error", &Self::Error),
                    OmitEmpty("error_description", &Self::ErrorDescription),
                    OmitEmpty("error_uri", &Self::ErrorURI))
};

struct ErrorDetail {
  std::string ErrorCode;
  std::string Property;
  std::string ErrorMessage;

  // "Property: <property>, Message: <message> (<code>)".
  std::string Message() const;

  KOVRA_JSON_RECORD(ErrorDetail, Tag("error_code", &Self::ErrorCode),
                    OmitEmpty("property", &Self::Property),
                    OmitEmpty("error_message", &Self::ErrorMessage))
};

// Error body of the role store and host store.
struct ErrorResponseMessage {
  std::string ErrorCode;  // an API error code
  std::string ErrorMessage;
  std::string Property;
  std::vector<ErrorDetail> Details;

  // "Message: <message> (<code>)", followed by " [<detail>; <detail>]" when
  // there are details.
  std::string Message() const;
  // The same text as an error value.
  ::kovra::Error ToError() const;

  KOVRA_JSON_RECORD(ErrorResponseMessage, Tag("error_code", &Self::ErrorCode),
                    OmitEmpty("error_message", &Self::ErrorMessage),
                    OmitEmpty("property", &Self::Property), OmitEmpty("details", &Self::Details))
};

}  // namespace kovra::response
