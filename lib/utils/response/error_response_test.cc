/*
 * Checks the error bodies in both directions: JSON documents are decoded and their message text
 * compared, and records are encoded to see which empty fields remain. The error value must carry
 * the same text as the message.
 */
#include "utils/response/error_response.h"

#include <gtest/gtest.h>

namespace kovra::response {
namespace {

TEST(ErrorResponseTest, MessageText) {
  struct Case {
    std::string doc, message;
  };
  // An empty details list and a missing one give the same text, without brackets. The two spaces
  // in "Message:  ()" surround an empty message.
  const Case cases[] = {
      {R"({"error_code":"E404","error_message":"Not found"})", "Message: Not found (E404)"},
      {R"({"error_code":"E400","error_message":"Bad request","details":[)"
       R"({"error_code":"E1","property":"name","error_message":"too long"},)"
       R"({"error_code":"E2","property":"port","error_message":"not a number"}]})",
       "Message: Bad request (E400) [Property: name, Message: too long (E1); "
       "Property: port, Message: not a number (E2)]"},
      {R"({"details":[]})", "Message:  ()"},
      {R"({})", "Message:  ()"},
  };
  for (const Case& tc : cases) {
    Result<ErrorResponseMessage> r = model::json::FromJson<ErrorResponseMessage>(tc.doc);
    ASSERT_TRUE(r.has_value()) << tc.doc;
    EXPECT_EQ(r->Message(), tc.message);
    EXPECT_EQ(r->ToError().Message(), tc.message);
  }
}

TEST(ErrorResponseTest, EncodingLeavesOutEmptyFields) {
  EXPECT_EQ(model::json::ToJson(ErrorResponse{}), "{}");
  ErrorResponse oauth;
  oauth.Error = "invalid_grant";
  oauth.ErrorDescription = "expired";
  EXPECT_EQ(model::json::ToJson(oauth), R"({"error":"invalid_grant","error_description":"expired"})");
  // error_code is written even when empty, while the other members vanish.
  EXPECT_EQ(model::json::ToJson(ErrorResponseMessage{}), R"({"error_code":""})");
  ErrorResponseMessage m;
  m.ErrorCode = "E1";
  // One blank detail makes the list non-empty, so it is written, and the detail in turn keeps only
  // its error_code.
  m.Details.resize(1);
  EXPECT_EQ(model::json::ToJson(m), R"({"error_code":"E1","details":[{"error_code":""}]})");

  Result<ErrorResponse> decoded = model::json::FromJson<ErrorResponse>(
      R"({"error":"access_denied","error_uri":"https://x/e"})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Error, "access_denied");
  EXPECT_EQ(decoded->ErrorURI, "https://x/e");
  // A number where a string is expected fails the decoding instead of being converted.
  EXPECT_FALSE(model::json::FromJson<ErrorResponse>(R"({"error":7})").has_value());
}

}  // namespace
}  // namespace kovra::response
