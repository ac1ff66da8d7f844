#include <gtest/gtest.h>

#include "services/vmcloudd/SigV4Presigner.h"

namespace vm {
namespace {

std::chrono::system_clock::time_point May24th2013() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1369353600));
}

S3Settings DocumentedExample() {
  S3Settings settings;
  settings.endpoint = "https://s3.amazonaws.com";
  settings.region = "us-east-1";
  settings.bucket = "examplebucket";
  settings.access_key = "AKIAIOSFODNN7EXAMPLE";
  settings.secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  return settings;
}

// The presigned GET of the published Signature Version 4 query-string example.
TEST(SigV4PresignerTest, ReproducesThePublishedExample) {
  auto presigner = SigV4Presigner::Make(DocumentedExample(), nullptr);
  ASSERT_TRUE(presigner);
  EXPECT_EQ(presigner->presign("GET", "test.txt", std::chrono::seconds(86400), May24th2013()),
            "https://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4PresignerTest, AddressesPathStyleBucketsAndEncodesKeys) {
  S3Settings settings = DocumentedExample();
  settings.endpoint = "http://127.0.0.1:9000/";
  settings.path_style = true;
  settings.key_prefix = "att/";
  auto presigner = SigV4Presigner::Make(settings, nullptr);
  ASSERT_TRUE(presigner);
  EXPECT_EQ(presigner->hostHeader(), "127.0.0.1:9000");
  std::string url = presigner->presign("PUT", "a b+c", std::chrono::seconds(60), May24th2013());
  EXPECT_EQ(url.substr(0, url.find('?')), "http://127.0.0.1:9000/examplebucket/att/a%20b%2Bc");

  EXPECT_NE(presigner->presign("GET", "k", std::chrono::hours(24 * 30), May24th2013())
                .find("X-Amz-Expires=604800"),
            std::string::npos)
      << "expiry is clamped to the seven days S3 allows";

  settings.endpoint = "https://s3.example.com:443";
  EXPECT_EQ(SigV4Presigner::Make(settings, nullptr)->hostHeader(), "s3.example.com")
      << "a default port is not part of the signed host";
}

TEST(SigV4PresignerTest, RefusesUnusableSettings) {
  struct Case {
    const char* endpoint;
    const char* bucket;
  } cases[] = {
      {"not a url", "b"},           {"ftp://host", "b"}, {"http://host/?x=1", "b"},
      {"http://user:pw@host", "b"}, {"http://host", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    S3Settings settings = DocumentedExample();
    settings.endpoint = c.endpoint;
    settings.bucket = c.bucket;
    ErrorRef error;
    EXPECT_FALSE(SigV4Presigner::Make(settings, &error));
    EXPECT_TRUE(error);
  }
}

}  // namespace
}  // namespace vm
