// Account wire formats: every answer reader's failure texts, and the writers byte for byte.
#include "account/wire.h"

#include <gtest/gtest.h>

#include <functional>

using namespace account::wire;
namespace json = platform::json;

namespace {

// Collapses a read into one string, "ok" on success or the reader's error message, so one table
// row can hold either outcome as its expected text.
template <class T>
std::string read(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? std::string("ok") : r.error().message();
}

// One row of the table: record names the type only for the failure output, read is one of the
// read<T> instances, and expected is the exact text the reader must give.
struct Case {
  const char* record;
  std::function<std::string(std::string_view)> read;
  const char* input;
  const char* expected;
};

// An installation as the server sends it, including last_seen_at, which the request bodies below
// never carry; it is used to check that a read MeResponse writes it back unchanged.
const std::string kInstallation = R"({"id":"i","os":"macos","arch":"aarch64","app_version":"0.13.0","last_seen_at":"d"})";

}  // namespace

TEST(AccountWire, ReadersGiveTheExactTexts) {
  auto token = read<TokenResponse>;
  auto me = read<MeResponse>;
  auto api = read<ApiError>;
  auto legal = read<LegalResponse>;
  auto verified = read<EmailVerified>;
  const std::string me_ok = R"({"id":"u","email":"a@b.c","email_verified":false,"marketing":"off","installations":[]})";
  // Unknown keys ("extra", "z") are skipped, keys match case-sensitively, a repeated key fails,
  // and 3600.0 is not an integer. A failure inside a nested record is reported before any missing
  // outer member. A JSON array is read as the members in order, so ["e","m"] is an ApiError
  // without retry_after, while [] and ["e"] fail on their length.
  const Case cases[] = {
      {"TokenResponse", token, R"({"access_token":"a","refresh_token":"r","expires_in":3600,"extra":{"x":[null]},"z":1.5})", "ok"},
      {"TokenResponse", token, R"({"access_token":"a","refresh_token":"r","expires_in":3600.0})",
       "invalid type: floating point `3600`, expected i64 at line 1 column 59"},
      {"TokenResponse", token, R"({"access_token":"a","refresh_token":"r","expires_in":-5,"email_verify_by":null})", "ok"},
      {"TokenResponse", token, R"({"access_token":"a","expires_in":1})", "missing field `refresh_token` at line 1 column 35"},
      {"TokenResponse", token, "", "EOF while parsing a value at line 1 column 0"},
      {"TokenResponse", token, "[]", "invalid length 0, expected struct TokenResponse with 4 elements at line 1 column 2"},
      {"TokenResponse", token, R"("token")", "invalid type: string \"token\", expected struct TokenResponse at line 1 column 7"},
      {"TokenResponse", token, R"({"access_token":"a","refresh_token":"r","expires_in":1} trailing)",
       "trailing characters at line 1 column 57"},
      {"EmailVerified", verified, R"({"email_verified":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 23"},
      {"EmailVerified", verified, R"({"email_verified":"\uZZZZ"})", "invalid escape at line 1 column 22"},
      {"MeResponse", me, me_ok.c_str(), "ok"},
      {"MeResponse", me, R"({"id":"u","email":"a@b.c","email_verified":false,"marketing":true,"installations":[]})",
       "invalid type: boolean `true`, expected a string at line 1 column 65"},
      {"MeResponse", me, R"({"id":"u","Email":"a@b.c","email_verified":false,"marketing":"off","installations":[]})",
       "missing field `email` at line 1 column 86"},
      {"MeResponse", me, R"({"id":"u","email":"a@b.c","email":"d@e.f"})", "duplicate field `email` at line 1 column 33"},
      {"MeResponse", me, R"({"id":"u","email":"a@b.c","email_verified":false,"marketing":"off","installations":[{"id":"i"}]})",
       "missing field `os` at line 1 column 94"},
      {"MeResponse", me, R"({"id":"u","email":"a@b.c","email_verified":false,"marketing":"off","installations":{}})",
       "invalid type: map, expected a sequence at line 1 column 83"},
      {"ApiError", api, R"({"error":"rate_limited","message":"Slow down.","retry_after":30})", "ok"},
      {"ApiError", api, R"({"error":"e","message":"m","retry_after":null})", "ok"},
      {"ApiError", api, R"({"error":"e","message":"m","retry_after":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {"ApiError", api, R"({"error":"e","message":"m","retry_after":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 44"},
      {"ApiError", api, R"({"error":"e"})", "missing field `message` at line 1 column 13"},
      {"ApiError", api, R"({"error":"e","message":"m","retry_after":1e9999999999999999999})",
       "number out of range at line 1 column 53"},
      {"ApiError", api, R"(["e","m"])", "ok"},
      {"ApiError", api, R"(["e"])", "invalid length 1, expected struct ApiError with 3 elements at line 1 column 5"},
      {"ApiError", api, "<html><body>Not Found</body></html>", "expected value at line 1 column 1"},
      {"LegalResponse", legal,
       R"({"terms":{"version":"1","url":"u"},"privacy":{"version":"1","url":"u","published_at":null},"newsletter":{"version":"n","text":"t"}})",
       "ok"},
      {"LegalResponse", legal, R"({"terms":{"version":"1"}})", "missing field `url` at line 1 column 24"},
      {"LegalResponse", legal, R"({"terms":null})", "invalid type: null, expected struct LegalDocument at line 1 column 13"},
  };
  // The record name and input are streamed so that a failing row can be told apart among rows that
  // share one read function.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.record << ": " << c.input;
}

TEST(AccountWire, RequestBodiesAreCompactInTableOrder) {
  // The installation carried by each request body below; when written, it has no last_seen_at
  // member.
  Installation here = Installation::this_machine("0f8e1c2a-0000-4000-8000-000000000001", "0.13.0");
  const std::string installation =
      R"({"id":"0f8e1c2a-0000-4000-8000-000000000001","os":"macos","arch":"aarch64","app_version":"0.13.0"})";
  EXPECT_EQ(to_text(SignupRequest{"j\xc3\xa9@b.c", "p\"w", "2026-10", MarketingConsent{"n1"}, here}),
            "{\"email\":\"j\xc3\xa9@b.c\",\"password\":\"p\\\"w\",\"terms_version\":\"2026-10\","
            "\"marketing\":{\"text_version\":\"n1\"},\"installation\":" + installation + "}");
  EXPECT_EQ(to_text(SignupRequest{"a@b.c", "pw", "2026-10", std::nullopt, here}),
            R"({"email":"a@b.c","password":"pw","terms_version":"2026-10","installation":)" + installation + "}");
  EXPECT_EQ(to_text(RefreshRequest{"rt", here}), R"({"grant":"refresh","refresh_token":"rt","installation":)" + installation + "}");
  EXPECT_EQ(to_text(LoginRequest{"a@b.c", " pw ", here}), R"({"email":"a@b.c","password":" pw ","installation":)" + installation + "}");
  EXPECT_EQ(to_text(NewsletterRequest{false, std::nullopt}), R"({"marketing":false})");
  EXPECT_EQ(to_text(NewsletterRequest{true, "n1"}), R"({"marketing":true,"text_version":"n1"})");
  EXPECT_EQ(to_text(SignoutRequest{"rt", true}), R"({"refresh_token":"rt","everywhere":true})");
  EXPECT_EQ(to_text(ResetRequest{"a", "1", "n"}), R"({"email":"a","code":"1","new_password":"n"})");
  EXPECT_EQ(to_text(ChangeEmailRequest{"n@b.c", "pw"}), R"({"new_email":"n@b.c","password":"pw"})");
  EXPECT_EQ(to_text(DeleteAccountRequest{"pw\n\x01"}), R"({"password":"pw\n\u0001"})");
  EXPECT_EQ(to_text(CodeRequest{"123456"}), R"({"code":"123456"})");
  EXPECT_EQ(to_text(EmailRequest{"a@b.c"}), R"({"email":"a@b.c"})");
}

// Reading accepts members in any order and skips the unknown "x"; writing back uses the fixed
// order whatever the input's order was.
TEST(AccountWire, PageRecordsKeepTheirShape) {
  auto me = json::read_text<MeResponse>(
      R"({"installations":[)" + kInstallation + R"(],"marketing":"on","email_verified":true,"email":"a@b.c","id":"u","x":1})");
  ASSERT_TRUE(me) << me.error().message();
  // email_verify_by, absent from the input, is written as null. A legal document's null
  // published_at is dropped on writing, as terms below shows, while a present one is kept.
  EXPECT_EQ(compact(to_json(*me)),
            R"({"id":"u","email":"a@b.c","email_verified":true,"email_verify_by":null,"marketing":"on","installations":[)" +
                kInstallation + "]}");
  auto legal = json::read_text<LegalResponse>(
      R"({"newsletter":{"text":"t","version":"n"},"privacy":{"url":"p","version":"2","published_at":"d"},"terms":{"version":"1","url":"u","published_at":null}})");
  ASSERT_TRUE(legal) << legal.error().message();
  EXPECT_EQ(compact(to_json(*legal)),
            R"({"terms":{"version":"1","url":"u"},"privacy":{"version":"2","url":"p","published_at":"d"},"newsletter":{"version":"n","text":"t"}})");
}
