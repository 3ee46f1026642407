// Picture downloads: conditional requests, the token only on the client's own server, the size
// limit announced or found while reading, and the kinds known by their first bytes.

#include "integration/fixture.h"

namespace sk::client::test {
namespace {

using fake::Step;
using namespace std::string_literals;

// These labels go in with each download and come back inside the error texts compared below, so
// changing one means changing those texts too.
constexpr char kIcon[] = "значок организации";
constexpr char kPhoto[] = "фото сотрудника";
// The size test spells this number out in its expected message; keep the two equal.
constexpr std::uint64_t kIconLimit = 1048576;
constexpr std::uint64_t kPhotoLimit = 8388608;
// Eight bytes; the size test subtracts this length and the kind test cuts off the last byte.
const std::string kPngSignature = "\x89PNG\r\n\x1a\n"s;

class ImagesTest : public ServerTest {
 protected:
  std::string icon_url() const { return server_->url() + "/static/icon.png"; }
  std::string photo_url() const {
    return server_->url() + "/static/avatar/" + server_->user_id(kAlice);
  }
  // The final false asks for a download without the token, which is how every icon here is fetched
  // unless a test calls download_image itself.
  Result<ImageDownload> icon(std::optional<std::string> etag = std::nullopt,
                             std::uint64_t limit = kIconLimit) {
    return run(client_->download_image(icon_url(), kIcon, std::move(etag), limit, false));
  }
  // The scripted answer replaces the server's own icon, so a test controls body, type and headers
  // while the request still takes the full path through client and transport.
  Result<ImageDownload> icon_answering(Step step, std::uint64_t limit = kIconLimit) {
    server_->script("GET /static/icon.png", {std::move(step)});
    return icon(std::nullopt, limit);
  }
};

// Signing in and setting a device id come first so that both exist to be sent; otherwise finding
// neither header in the log would prove nothing.
TEST_F(ImagesTest, IconGoesWithoutTokenAndItsEtagMakesTheNextRequestConditional) {
  sign_in();
  ASSERT_TRUE(run(client_->set_device_id("dev-1")));
  auto first = icon();
  ASSERT_TRUE(first) << first.error().human();
  const auto* image = std::get_if<FetchedImage>(&*first);
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->bytes.starts_with(kPngSignature));
  // The etag keeps its quotes, because the same text has to go back in If-None-Match.
  EXPECT_EQ(image->etag, "\"icon-1\"");

  auto second = icon(image->etag);
  ASSERT_TRUE(second) << second.error().human();
  // A 304 is a success with its own alternative, not an error, and carries no picture.
  EXPECT_TRUE(std::holds_alternative<NotModified>(*second));

  const auto logged = server_->requests("GET /static/icon.png");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].target, "/static/icon.png");
  EXPECT_EQ(logged[0].header("if-none-match"), std::nullopt);
  EXPECT_EQ(logged[1].header("if-none-match"), "\"icon-1\"");
  EXPECT_EQ(logged[1].status, 304);
  for (const auto& r : logged) {
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    EXPECT_EQ(r.header("x-sk-device"), std::nullopt);
  }
}

// The counterpart of the icon test: the last argument is true, so the same session now has to show
// up in the headers.
TEST_F(ImagesTest, PhotoGoesWithTokenAndDevice) {
  sign_in();
  ASSERT_TRUE(run(client_->set_device_id("dev-1")));
  auto photo = run(client_->download_image(photo_url(), kPhoto, std::nullopt, kPhotoLimit, true));
  ASSERT_TRUE(photo) << photo.error().human();
  ASSERT_TRUE(std::holds_alternative<FetchedImage>(*photo));
  const auto logged = server_->requests("GET /static/avatar/*");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].header("Authorization").value_or("").starts_with("Bearer "));
  EXPECT_EQ(logged[0].header("x-sk-device"), "dev-1");

  // A refused download is the server's error.
  auto unknown = run(client_->download_image(server_->url() + "/static/avatar/nobody", kPhoto,
                                             std::nullopt, kPhotoLimit, true));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is_server_code("not_found"));
}

TEST_F(ImagesTest, RefusedAddressesSendNothing) {
  sign_in();
  // Signing in has already logged requests; without clearing them the check for an empty log at
  // the end would fail.
  server_->clear_requests();
  // The real port is used so that the localhost and http addresses differ from the server's in
  // host or scheme alone. localhost is refused even though it normally names the same machine.
  const std::string port = std::to_string(server_->port());
  // The token stays on the client's own server: same scheme, host and port.
  for (const auto& url :
       {"https://localhost:" + port + "/static/avatar/a", "https://127.0.0.1:1/static/avatar/a"s,
        "http://127.0.0.1:" + port + "/static/avatar/a"}) {
    auto photo = run(client_->download_image(url, kPhoto, std::nullopt, kPhotoLimit, true));
    ASSERT_FALSE(photo) << url;
    EXPECT_EQ(photo.error().display(), "адрес фото сотрудника не на сервере Skerry") << url;
  }
  // Addresses the transport would not use, authorised or not.
  for (const auto& url :
       {"http://example.com/icon.png"s, "ftp://127.0.0.1/icon.png"s, "not an address"s}) {
    // An authorised call has to report the same kind as a plain one, although these addresses are
    // not on the client's server either.
    for (const bool authorised : {false, true}) {
      auto image = run(client_->download_image(url, kIcon, std::nullopt, kIconLimit, authorised));
      ASSERT_FALSE(image) << url;
      EXPECT_EQ(image.error().kind(), ErrorKind::invalid_address) << url;
    }
  }
  // Covers both loops: a refusal that came only after a request had reached the server would show
  // here.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ImagesTest, SizeLimitAnnouncedOrFoundWhileReading) {
  // The signature's 8 bytes plus 1048568 of filler make exactly 1048576, and one more byte goes
  // over. The body must start with the signature, or it would be refused for its kind instead of
  // its size.
  const std::string exact = kPngSignature + std::string(kIconLimit - kPngSignature.size(), 'x');
  const std::string over = exact + "x";
  const std::string too_large =
      "ответ сервера не соответствует контракту: значок организации больше 1048576 байт";
  // A plain answer announces its length up front; a chunked one does not, so the excess can be
  // found only while reading. Both must end in the same error.
  for (const bool chunked : {false, true}) {
    const auto answer = [&](const std::string& body) {
      Step step = Step::raw(200, body, "image/png");
      if (chunked) step.in_chunks();
      return icon_answering(std::move(step));
    };
    auto accepted = answer(exact);
    ASSERT_TRUE(accepted) << chunked << " " << accepted.error().human();
    // The limit is inclusive: a body of exactly that many bytes is accepted whole.
    EXPECT_EQ(std::get<FetchedImage>(*accepted).bytes.size(), kIconLimit);

    auto refused = answer(over);
    ASSERT_FALSE(refused) << chunked;
    EXPECT_EQ(refused.error().kind(), ErrorKind::contract);
    EXPECT_EQ(refused.error().display(), too_large);
  }
}

TEST_F(ImagesTest, KindIsTakenFromTheFirstBytes) {
  struct Case {
    std::string body;
    bool accepted;
  };
  // Pairs sit on either side of each boundary: 8 or 7 bytes of the PNG signature, 3 or 2 of the
  // JPEG start, 12 or 11 for WebP. The four bytes between RIFF and WEBP are a length and may hold
  // anything. Literals with \0 need the s suffix, or the string would end at the first zero byte.
  const Case cases[] = {
      {kPngSignature, true},
      {kPngSignature.substr(0, 7), false},
      {"\xff\xd8\xff"s, true},
      {"\xff\xd8\xff\xe0 jfif"s, true},
      {"\xff\xd8"s, false},
      {"RIFF\x01\x02\x03\x04WEBP"s, true},
      {"RIFF\x01\x02\x03\x04WEB"s, false},
      {"RIFF\0\0\0\0WAVEfmt "s, false},
      {"GIF89a\x01\0\x01\0\0\0"s, false},
      {"<html>PNG</html>", false},
  };
  for (const auto& c : cases) {
    // The answer's type says text; only the bytes count.
    auto image = icon_answering(Step::raw(200, c.body, "text/plain"));
    ASSERT_EQ(image.has_value(), c.accepted) << c.body;
    if (!c.accepted) {
      EXPECT_EQ(image.error().display(),
                "ответ сервера не соответствует контракту: значок организации: не PNG, не JPEG и "
                "не WebP");
    }
  }
  // An empty body has no first bytes to judge and is refused as a contract error, even with an
  // image type.
  auto empty = icon_answering(Step::raw(200, "", "image/png"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::contract);
}

TEST_F(ImagesTest, EtagOnlyWhenItIsVisibleText) {
  struct Case {
    std::string header;
    std::optional<std::string> etag;
  };
  // Weak etags, spaces and tabs are kept unchanged; a byte outside ASCII or the DEL character
  // makes the whole etag absent rather than trimmed.
  const Case cases[] = {
      {"W/\"v 2\"", "W/\"v 2\""},
      {"\"a\tb\"", "\"a\tb\""},
      {"\"caf\xc3\xa9\"", std::nullopt},
      {"\"a\x7f\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto image =
        icon_answering(Step::raw(200, kPngSignature, "image/png").with_header("ETag", c.header));
    // An unusable etag costs only the etag: the picture itself is still delivered.
    ASSERT_TRUE(image) << image.error().human();
    EXPECT_EQ(std::get<FetchedImage>(*image).etag, c.etag) << c.header;
  }
  // No header at all gives the same absent etag, not an empty string.
  auto none = icon_answering(Step::raw(200, kPngSignature, "image/png"));
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<FetchedImage>(*none).etag, std::nullopt);
}

}  // namespace
}  // namespace sk::client::test
