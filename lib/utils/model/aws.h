// AWS roles linked to the user and temporary AWS credentials.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/model/record.h"

namespace kovra::model {

struct LinkedAWSRole {
  std::string ID;
  std::string Name;  // display name
  std::string ARN;
  std::string Description;
  KOVRA_JSON_RECORD(LinkedAWSRole, Tag("id", &Self::ID), Tag("name", &Self::Name),
                    Tag("arn", &Self::ARN), Tag("description", &Self::Description))
};

struct LinkedAWSRolesResponse {
  int64_t Count = 0;
  std::vector<LinkedAWSRole> Items;
  KOVRA_JSON_RECORD(LinkedAWSRolesResponse, Tag("count", &Self::Count), Tag("items", &Self::Items))
};

// Temporary AWS credentials. Holds secrets: log it only through String().
struct AWSTokenResponse {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  Time Expires;
  std::vector<std::string> Descriptions;

  // "access_key_id: '...' expires: '...' descriptions: '[...]'".
  std::string String() const;

  KOVRA_JSON_RECORD(AWSTokenResponse, Tag("access_key_id", &Self::AccessKeyID),
                    Tag("secret_access_key", &Self::SecretAccessKey),
                    Tag("session_token", &Self::SessionToken), Tag("expires", &Self::Expires),
                    Tag("descriptions", &Self::Descriptions))
};

}  // namespace kovra::model
