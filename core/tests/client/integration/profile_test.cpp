// The account's profile and usage, and the device record answered to registration and read-back.

#include <nlohmann/json.hpp>

#include "client/api_request.h"
#include "integration/fixture.h"
#include "models/device.h"
#include "models/profile.h"

namespace sk::client::test {
namespace {

using fake::Step;

// Only the start of the displayed message is fixed; what follows depends on the body, so tests use
// starts_with.
constexpr std::string_view kContract = "ответ сервера не соответствует контракту: ";

// Every test starts signed in. Profile and usage go through the client's own calls, while device
// requests are put together here by hand and sent with execute, then decoded by
// decode_device_body. The two answering helpers script one body with status 200, which leaves the
// reading of that body as the only thing under test.
class ProfileTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    sign_in();
  }

  Result<models::Me> me_answering(std::string body) {
    server_->script("GET me", {Step::raw(200, std::move(body), "application/json")});
    return run(client_->me());
  }

  // The request is taken by value so that it lives in the coroutine's frame while execute is
  // awaited; a reference to a caller's temporary could dangle. A failed request returns its error
  // untouched and nothing is decoded.
  Task<Result<models::Device>> send_device(ApiRequest request) {
    auto response = co_await client_->execute(request);
    if (!response) co_return unexpected(std::move(response.error()));
    co_return co_await decode_device_body(*response);
  }
  // An empty last addresses the collection, as registration needs, and "self" gives devices/self.
  // Without a body the request keeps its default one.
  Result<models::Device> device_request(std::string method, std::string_view last,
                                        std::optional<models::Body> body = std::nullopt) {
    ApiRequest request;
    request.method = std::move(method);
    request.url = last.empty() ? client_->url({"devices"}).value()
                               : client_->url({"devices", id(last)}).value();
    request.authorized = true;
    if (body) request.body = std::move(*body);
    return run(send_device(std::move(request)));
  }
  Result<models::Device> device_answering(std::string body) {
    server_->script("GET devices/self", {Step::raw(200, std::move(body), "application/json")});
    return device_request("GET", "self");
  }
};

TEST_F(ProfileTest, ProfileAndUsageOfTheSignedInAccount) {
  auto me = run(client_->me());
  ASSERT_TRUE(me) << me.error().human();
  EXPECT_EQ(me->user_id, server_->user_id(kAlice));
  EXPECT_EQ(me->login, kAlice);
  EXPECT_EQ(me->shown_name(), "Алиса");
  EXPECT_EQ(me->email, std::nullopt);  // null in the answer
  EXPECT_EQ(me->has_2fa, false);
  // The address is expected in absolute form, beginning with the server's own URL.
  EXPECT_EQ(me->avatar_url, server_->url() + "/static/avatar/" + server_->user_id(kAlice));

  auto usage = run(client_->usage());
  ASSERT_TRUE(usage) << usage.error().human();
  EXPECT_TRUE(usage->contains("storages"));
  EXPECT_TRUE(usage->contains("used"));

  const auto logged = server_->requests();
  // Guards the unsigned subtraction below: with one entry, size() - 2 would wrap to a huge index.
  // Only the last two entries are examined, because the log was not cleared after signing in.
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[logged.size() - 2].target, "/api/client/v1/me");
  EXPECT_EQ(logged.back().target, "/api/client/v1/me/usage");
  for (std::size_t i = logged.size() - 2; i < logged.size(); ++i) {
    EXPECT_EQ(logged[i].method, "GET");
    EXPECT_TRUE(logged[i].header("Authorization").value_or("").starts_with("Bearer "));
  }
}

TEST_F(ProfileTest, ProfileReading) {
  // With no required keys, an empty object equals a default profile.
  EXPECT_EQ(me_answering("{}").value(), models::Me{});
  EXPECT_EQ(me_answering("{}").value().shown_name(), "");

  // An empty display name that is present is kept: shown_name gives "" and does not fall back to
  // "alice".
  auto empty_name = me_answering(R"({"login":"alice","display_name":""})");
  ASSERT_TRUE(empty_name) << empty_name.error().human();
  EXPECT_EQ(empty_name->display_name, "");
  EXPECT_EQ(empty_name->shown_name(), "");

  // An array is read by position, here user id and then login, and the fields it does not reach
  // keep their defaults. Spaces around the document are allowed.
  auto positional = me_answering(R"( ["u-1","alice"] )");
  ASSERT_TRUE(positional) << positional.error().human();
  models::Me expected;
  expected.user_id = "u-1";
  expected.login = "alice";
  EXPECT_EQ(*positional, expected);

  auto skipped = me_answering(R"({"login":"alice","extra":{"x":[1,2]},"email":null})");
  ASSERT_TRUE(skipped) << skipped.error().human();
  EXPECT_EQ(skipped->login, "alice");

  // Refused in turn: a repeated key, text where a bool belongs, an array of eight elements, a
  // second document after the first, an empty body and a bare string.
  for (const char* body : {R"({"login":"a","login":"b"})", R"({"has_2fa":"yes"})",
                           R"(["u","l","d","e","t",true,"a","more"])", R"({} [])", "", "\"me\""}) {
    auto me = me_answering(body);
    ASSERT_FALSE(me) << body;
    EXPECT_EQ(me.error().kind(), ErrorKind::contract) << body;
    EXPECT_TRUE(me.error().display().starts_with(kContract)) << me.error().display();
  }
}

TEST_F(ProfileTest, RegistrationAndReadBackGiveTheDevice) {
  const auto registration =
      models::DeviceRegistration::of_this_device("рабочий ноутбук", "0.1.95", "install-1");
  auto registered = device_request("POST", "", models::registration_body(registration));
  ASSERT_TRUE(registered) << registered.error().human();
  ASSERT_TRUE(registered->device_id);
  EXPECT_EQ(registered->status, models::DeviceStatus::active);
  // The answer must give back the same registration that was sent, field for field.
  EXPECT_EQ(registered->registration, registration);
  EXPECT_TRUE(registered->registered_at);

  const auto posted = server_->requests("POST devices");
  ASSERT_EQ(posted.size(), 1u);
  // Parsed rather than compared as text, so key order does not matter here. The count of five
  // catches an unexpected key, and an unset push must be left out rather than sent as null.
  const auto sent = nlohmann::json::parse(posted[0].body);
  EXPECT_EQ(sent.size(), 5u);
  // The platform is filled in by of_this_device, so this expects the test to run on Linux.
  EXPECT_EQ(sent.at("platform"), "linux");
  EXPECT_EQ(sent.at("install_id"), "install-1");
  EXPECT_FALSE(sent.contains("push"));

  // The id must be stored before the read-back, since the client sends it in x-sk-device.
  ASSERT_TRUE(run(client_->set_device_id(*registered->device_id)));
  auto self = device_request("GET", "self");
  ASSERT_TRUE(self) << self.error().human();
  EXPECT_EQ(self->device_id, registered->device_id);
  EXPECT_EQ(server_->requests("GET devices/self").at(0).header("x-sk-device"),
            *registered->device_id);
}

TEST_F(ProfileTest, DeviceReading) {
  // A fragment without braces, to be spliced into larger bodies. It has neither install_id nor
  // push, so the bodies that are accepted also show that both may be missing.
  const std::string registration =
      R"("platform":"macos","name":"n","app_version":"0.1.95","os_version":"macos aarch64")";
  // A status the client does not know becomes other, and the record stays readable. An unknown
  // platform, in the list below, is an error instead.
  auto unknown_status = device_answering(R"({"status":"quarantined",)" + registration + "}");
  ASSERT_TRUE(unknown_status) << unknown_status.error().human();
  EXPECT_EQ(unknown_status->status, models::DeviceStatus::other);

  // The unknown key is skipped, and a null push reads the same as an absent one.
  auto extra = device_answering(R"({"device_id":"d","later":{"a":1},)" + registration +
                                R"(,"push":null,"registered_at":null})");
  ASSERT_TRUE(extra) << extra.error().human();
  EXPECT_EQ(extra->device_id, "d");
  EXPECT_EQ(extra->registration.os_version, "macos aarch64");
  EXPECT_EQ(extra->registration.push, std::nullopt);

  // An unknown platform, a missing os_version, a repeated key in either the device or the
  // registration part, a positional array and trailing text each make the record unreadable.
  const std::string unreadable[] = {
      R"({"platform":"beos","name":"n","app_version":"1","os_version":"o"})",
      R"({"platform":"linux","name":"n","app_version":"1"})",
      R"({"device_id":"a","device_id":"b",)" + registration + "}",
      R"({"name":"again",)" + registration + "}",
      R"(["d","active"])",
      "{" + registration + "} x",
  };
  for (const auto& body : unreadable) {
    auto device = device_answering(body);
    ASSERT_FALSE(device) << body;
    EXPECT_EQ(device.error().kind(), ErrorKind::contract) << body;
    EXPECT_TRUE(device.error().display().starts_with(kContract)) << device.error().display();
  }
  // The loop has already shown that this same body fails, so error() can be used directly. The
  // message has to name the missing key.
  auto missing = device_answering(R"({"platform":"linux","name":"n","app_version":"1"})");
  EXPECT_NE(missing.error().text().find("os_version"), std::string::npos) << missing.error().text();
}

TEST_F(ProfileTest, FailedRequestsAreReturnedAsTheyCome) {
  server_->script("GET me", {Step::error(500, "internal", "Сбой")});
  auto me = run(client_->me());
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().is_server_code("internal"));

  // A plain-text 502 is reported as a network failure, unlike the 500 above, which keeps the
  // server's code.
  server_->script("GET me/usage", {Step::raw(502, "bad gateway")});
  auto usage = run(client_->usage());
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().kind(), ErrorKind::network);

  // With the tokens gone and the log emptied, an empty log afterwards shows that the client
  // refused without sending.
  ASSERT_TRUE(run(client_->clear_tokens()));
  server_->clear_requests();
  EXPECT_EQ(run(client_->me()).error().kind(), ErrorKind::not_signed_in);
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace sk::client::test
