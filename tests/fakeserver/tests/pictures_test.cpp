// The pictures the client shows: a 1x1 stand-in by default, and in the demo data a drawn
// organisation icon and user photo that a window can show.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "curl.h"
#include "skfake/fake_server.h"

namespace sk::fake::test {
namespace {

std::uint32_t png_word(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | std::uint8_t(bytes[at + i]);
  return value;
}

struct DrawnPicture {
  std::uint32_t width = 0, height = 0;
  std::size_t opaque = 0;           // pixels with alpha 255
  std::set<std::uint32_t> colours;  // of the opaque pixels
};

// Reads an 8-bit RGBA PNG whose rows carry no filter, as the server draws them.
DrawnPicture read_png(const std::string& png) {
  DrawnPicture out;
  if (png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return out;
  std::string packed;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = png_word(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (type == "IHDR") {
      out.width = png_word(png, at + 8);
      out.height = png_word(png, at + 12);
    }
    if (type == "IDAT") packed += png.substr(at + 8, length);
    at += 12 + length;
  }
  std::string rows((out.width * 4 + 1) * out.height, '\0');
  uLongf size = uLongf(rows.size());
  if (out.width == 0 ||
      uncompress(reinterpret_cast<Bytef*>(rows.data()), &size,
                 reinterpret_cast<const Bytef*>(packed.data()), uLong(packed.size())) != Z_OK ||
      size != rows.size())
    return {};
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::size_t at = y * (out.width * 4 + 1) + 1 + x * 4;
      if (std::uint8_t(rows[at + 3]) != 255) continue;
      ++out.opaque;
      out.colours.insert(std::uint32_t(std::uint8_t(rows[at])) << 16 |
                         std::uint32_t(std::uint8_t(rows[at + 1])) << 8 |
                         std::uint8_t(rows[at + 2]));
    }
  return out;
}

// The user's photo is fetched signed in, the organisation's icon without.
Answer fetch_picture(FakeServer& server, const std::string& path, const std::string& login = {}) {
  std::vector<std::string> args{"--cacert", server.ca_path().string()};
  if (!login.empty())
    args.insert(args.end(),
                {"-H", "Authorization: Bearer " + server.issue_tokens(login).access_token});
  args.push_back(server.url() + path);
  return fetch(args);
}

TEST(FakeServerPictures, DemoDataHasARealIconAndPhoto) {
  Options options;
  options.seed_demo = true;
  const auto server = FakeServer::start(options);
  const std::string anna = server->user_id(server->demo_credentials().login);
  for (const std::string& path : {std::string("/static/icon.png"), "/static/avatar/" + anna}) {
    SCOPED_TRACE(path);
    const Answer answer = fetch_picture(*server, path, server->demo_credentials().login);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "image/png");
    const DrawnPicture picture = read_png(answer.body);
    EXPECT_EQ(picture.width, 128u);
    EXPECT_EQ(picture.height, 128u);
    // Mostly opaque and drawn in several colours, not an empty square.
    EXPECT_GT(picture.opaque, 128u * 128u * 3 / 4);
    EXPECT_GE(picture.colours.size(), 4u);
  }
  // The other demo user has no photo of their own.
  const std::string boris = server->user_id(server->demo_credentials().second_factor_login);
  EXPECT_EQ(read_png(fetch_picture(*server, "/static/avatar/" + boris, "boris").body).width, 1u);
}

// A client holding the stand-in under its tag gets a picture set later, and then keeps it.
TEST(FakeServerPictures, SetPictureIsTaggedByItsContent) {
  const auto server = FakeServer::start();
  const Answer before = fetch_picture(*server, "/static/icon.png");
  EXPECT_EQ(before.header("etag"), "\"icon-1\"");
  EXPECT_EQ(read_png(before.body).width, 1u);
  server->set_icon("another picture");
  const std::vector<std::string> cached = {"--cacert", server->ca_path().string(), "-H",
                                           "If-None-Match: \"icon-1\"",
                                           server->url() + "/static/icon.png"};
  const Answer after = fetch(cached);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "another picture");
  EXPECT_NE(after.header("etag"), "\"icon-1\"");
  const Answer again =
      fetch({"--cacert", server->ca_path().string(), "-H", "If-None-Match: " + after.header("etag"),
             server->url() + "/static/icon.png"});
  EXPECT_EQ(again.status, 304);
}

}  // namespace
}  // namespace sk::fake::test
