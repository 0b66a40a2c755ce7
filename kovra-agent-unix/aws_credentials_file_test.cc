// The edits of the AWS credentials file, byte for byte: first insertion,
// refresh in place, removal, the user's own keys commented out, and other
// profiles left alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kovra-agent-unix/aws_credentials_file.h"

#include <cstdlib>

#include "kovra-agent-unix/aws_credentials_io.h"

namespace kovra::agentunix {
namespace {

// The two blocks share only the role name, so a value left over from the earlier one shows up in
// the comparison.
const AwsCredentialsBlock kFirst{"r", "Sunday, 03-Sep-23 22:23:04 UTC", "ASIAFIRST", "secret1", "token1"};
const AwsCredentialsBlock kSecond{"r", "Sunday, 03-Sep-23 23:23:04 UTC", "ASIASECOND", "secret2", "token2"};
// Holds no value, which EditAwsCredentials takes as a request to remove the block.
const std::optional<AwsCredentialsBlock> kRemove;

// The spelling of a first insertion: the role in brackets and no blanks around "=".
const std::string kNewBlock =
    "# Kovra - AWS role [r] - Expires Sunday, 03-Sep-23 22:23:04 UTC\n"
    "aws_access_key_id=ASIAFIRST\n"
    "aws_secret_access_key=secret1\n"
    "aws_session_token=token1\n";
// The spelling after a refresh: no brackets, and blanks around "=". The edit has to recognise both
// forms, since either may be in the file when the next one comes.
const std::string kRefreshedBlock =
    "# Kovra - AWS role r - Expires Sunday, 03-Sep-23 23:23:04 UTC\n"
    "aws_access_key_id = ASIASECOND\n"
    "aws_secret_access_key = secret2\n"
    "aws_session_token = token2\n";

// One edit: `before` edited with `block` has to give exactly `after`, line feeds included.
struct EditCase {
  std::string name;
  std::string before;
  std::optional<AwsCredentialsBlock> block;
  std::string after;
};

TEST(AwsCredentialsFileTest, Edits) {
  const EditCase cases[] = {
      {"empty file", "", kFirst, "[default]\n" + kNewBlock},
      {"own keys in default are commented out after the block",
       "[default]\naws_access_key_id = MINE\n  aws_secret_access_key = MINESECRET\nregion = eu-west-1\n", kFirst,
       "[default]\n" + kNewBlock + "#aws_access_key_id = MINE\n#  aws_secret_access_key = MINESECRET\nregion = eu-west-1\n"},
      {"refresh in place",
       "[default]\n" + kNewBlock + "#aws_access_key_id = MINE\nregion = eu-west-1\n", kSecond,
       "[default]\n" + kRefreshedBlock + "#aws_access_key_id = MINE\nregion = eu-west-1\n"},
      {"refresh of a refreshed block", "[default]\n" + kRefreshedBlock, kFirst,
       "[default]\n# Kovra - AWS role r - Expires Sunday, 03-Sep-23 22:23:04 UTC\n"
       "aws_access_key_id = ASIAFIRST\naws_secret_access_key = secret1\naws_session_token = token1\n"},
      {"removal keeps the lines commented out before",
       "[default]\n" + kRefreshedBlock + "#aws_access_key_id = MINE\nregion = eu-west-1\n", kRemove,
       "[default]\n#aws_access_key_id = MINE\nregion = eu-west-1\n"},
      {"removal without a block still comments out", "[default]\naws_access_key_id=K\n# a note\n", kRemove,
       "[default]\n#aws_access_key_id=K\n# a note\n"},
      {"the last default line counts", "[default]\nregion=a\n[default]\nregion=b\n", kFirst,
       "[default]\nregion=a\n[default]\n" + kNewBlock + "region=b\n"},
      {"no default: at the top without a header", "[dev]\naws_access_key_id=DEV\n", kFirst,
       kNewBlock + "[dev]\naws_access_key_id=DEV\n"},
      {"one line without a line feed gets a header", "region=a", kFirst, "[default]\n" + kNewBlock + "region=a"},
      {"no final line feed stays so", "[default]\nregion=a", kFirst, "[default]\n" + kNewBlock + "region=a"},
      {"the user's own comments pass", "[default]\n# aws_access_key_id=OLD\n", kFirst,
       "[default]\n" + kNewBlock + "# aws_access_key_id=OLD\n"},
      {"a block moved to another profile is edited there",
       "[work]\n# Kovra - AWS role r - Expires x\naws_access_key_id = OLD\n[default]\naws_access_key_id=MINE\n",
       kSecond,
       "[work]\n# Kovra - AWS role r - Expires Sunday, 03-Sep-23 23:23:04 UTC\naws_access_key_id = ASIASECOND\n"
       "[default]\naws_access_key_id=MINE\n"},
  };
  // The name is printed with a mismatch, as all rows share this one check.
  for (const EditCase& c : cases) {
    EXPECT_EQ(EditAwsCredentials(c.before, c.block), c.after) << c.name;
  }
}

// Keys of profiles before and after [default] are the user's: inserting,
// refreshing and removing the block touch none of them.
TEST(AwsCredentialsFileTest, OtherProfilesAreLeftAlone) {
  // One profile before "[default]" and one after it, both with keys of the same names as the
  // block's, so an edit that lost track of the profile would show in either.
  const std::string dev = "[dev]\naws_access_key_id=DEV\naws_secret_access_key=DEVSECRET\n\n";
  const std::string prod =
      "[prod]\naws_access_key_id=PROD\naws_secret_access_key=PRODSECRET\naws_session_token=PRODTOKEN\n";
  const std::string original = dev + "[default]\naws_access_key_id=MINE\n\n" + prod;

  // Each step works on the output of the one before: the refresh has to read the inserted
  // spelling, and the removal the refreshed one.
  const std::string inserted = EditAwsCredentials(original, kFirst);
  // The block goes directly under the header, so the user's key ends up after the marker. It is
  // safe from later edits because the "#" now in front stops it from counting as a key.
  EXPECT_EQ(inserted, dev + "[default]\n" + kNewBlock + "#aws_access_key_id=MINE\n\n" + prod);
  const std::string refreshed = EditAwsCredentials(inserted, kSecond);
  EXPECT_EQ(refreshed, dev + "[default]\n" + kRefreshedBlock + "#aws_access_key_id=MINE\n\n" + prod);
  const std::string removed = EditAwsCredentials(refreshed, kRemove);
  // Removal takes out the marker and the block's keys but does not uncomment the user's key.
  EXPECT_EQ(removed, dev + "[default]\n#aws_access_key_id=MINE\n\n" + prod);
  // Once the block is gone, another removal changes nothing.
  EXPECT_EQ(EditAwsCredentials(removed, kRemove), removed);
}

// The marker's expiry: RFC 850 in the local zone, with English names.
TEST(AwsCredentialsFileTest, ExpiryTextInTheLocalZone) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1693779784));  // 2023-09-03 22:23:04Z
  // The value is copied before setenv runs, since that may invalidate the pointer getenv returned.
  // Afterwards `saved` serves only to tell whether the variable was set.
  const char* saved = std::getenv("TZ");
  const std::string old = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  // The new zone takes effect because LocalExpiryText calls tzset on each call.
  EXPECT_EQ(LocalExpiryText(when), "Sunday, 03-Sep-23 22:23:04 UTC");
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Summer time is two hours ahead of UTC here, so 22:23:04 becomes 00:23:04 on the next day. The
  // weekday and the date have to move along with the hour.
  EXPECT_EQ(LocalExpiryText(when), "Monday, 04-Sep-23 00:23:04 CEST");
  // An unset TZ means the system's default zone, which an empty value does not, so a variable that
  // was not set is unset again.
  if (saved) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace
}  // namespace kovra::agentunix
