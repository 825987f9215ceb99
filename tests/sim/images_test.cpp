// The image library: add, delete and seed change what the controller holds.
#include <algorithm>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace dravik::sim::testing {
namespace {
namespace json = boost::json;

class ImagesTest : public SimTest {
 protected:
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    const auto answer = Json(Call("GET", "/api/v2/listUpgradeImages"));
    for (const auto& image : answer.at("images").as_array()) names.emplace_back(image.at("name").as_string());
    return names;
  }
  json::value post(const char* path, std::string body) { return Json(Call("POST", path, std::move(body))); }
  // The pointer leads into `images_`, which the next call replaces, so it must not be kept across
  // calls. Taking a new copy each time is also what makes a changed `seeded` flag visible.
  const Image* find(std::string_view name) {
    images_ = sim_.Images();
    const auto it = std::find_if(images_.begin(), images_.end(), [&](const Image& i) { return i.name == name; });
    return it == images_.end() ? nullptr : &*it;
  }
  std::vector<Image> images_;
};

TEST_F(ImagesTest, AddSeedAndDeleteChangeTheLibrary) {
  const auto before = listed();
  // The image's name comes from the last part of the URL, less its leading part: a path ending in
  // "-gamma.bin" is listed as "gamma.bin".
  auto added = post("/api/v2/addUpgradeImage", R"({"imageUrl": "https://images.example.net/m/zarvix60ghz-gamma.bin"})");
  EXPECT_EQ(added.at("success"), true);
  EXPECT_TRUE(added.at("message").is_string());
  auto after = listed();
  EXPECT_EQ(after.size(), before.size() + 1);
  // A new image goes to the end of the list.
  EXPECT_EQ(after.back(), "gamma.bin");
  ASSERT_TRUE(find("gamma.bin"));
  EXPECT_FALSE(find("gamma.bin")->seeded);

  // The host differs but the resulting name is the same, and the name is what must be unique.
  EXPECT_EQ(post("/api/v2/addUpgradeImage", R"({"imageUrl": "https://other.example.net/gamma.bin"})").at("success"),
            false);

  EXPECT_EQ(post("/api/v2/seedUpgradeImage", R"({"imageName": "gamma.bin"})").at("success"), true);
  EXPECT_TRUE(find("gamma.bin")->seeded);
  EXPECT_EQ(post("/api/v2/seedUpgradeImage", R"({"imageName": "delta.bin"})").at("success"), false);

  EXPECT_EQ(post("/api/v2/delUpgradeImage", R"({"name": "gamma.bin"})").at("success"), true);
  // Compares the whole list, so the delete must leave the other images and their order untouched.
  EXPECT_EQ(listed(), before);
  EXPECT_EQ(post("/api/v2/delUpgradeImage", R"({"name": "gamma.bin"})").at("success"), false);
}

TEST_F(ImagesTest, RefusesAnUnusableUrl) {
  // In turn: a scheme that is not accepted, no path, a path without a file name, and no scheme at
  // all.
  for (const char* url : {"ftp://x/y.bin", "https://host", "https://host/", "images/z.bin"}) {
    const auto answer = post("/api/v2/addUpgradeImage", std::string(R"({"imageUrl": ")") + url + "\"}");
    EXPECT_EQ(answer.at("success"), false) << url;
    EXPECT_TRUE(answer.at("message").is_string());
  }
  // A body without the "imageUrl" key is answered with HTTP status 400, unlike an unusable URL,
  // which gets a JSON answer with success false. Fetch is used because the status itself is
  // checked.
  const auto bad = Fetch(Call("POST", "/api/v2/addUpgradeImage", R"({"url": "https://h/x.bin"})"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
}

}  // namespace
}  // namespace dravik::sim::testing
