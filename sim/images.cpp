// The controller's library of upgrade images: list, add from a URL, delete,
// and seed (offer to the nodes).
#include <fmt/format.h>

#include "sim/controller.hpp"
#include "sim/json_reply.hpp"

namespace dravik::sim {
namespace json = boost::json;
namespace {

// The management server names its image files with this prefix; the
// controller knows an image by the rest of the file name.
constexpr std::string_view kImageFilePrefix = "zarvix60ghz-";

// The image name an image URL gives: its last path segment without the
// file prefix; empty when the URL is not an http(s) URL with a file name.
std::string imageNameFromUrl(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return {};
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  if (slash < url.find("://") + 3) return {};
  std::string_view name = url.substr(slash + 1);
  if (name.starts_with(kImageFilePrefix)) name.remove_prefix(kImageFilePrefix.size());
  return std::string(name);
}

Reply result(bool success, std::string_view message) {
  return JsonReply(json::object{{"success", success}, {"message", message}});
}

}  // namespace

void Controller::addImage(std::string name) {
  Image image;
  image.magnetUri = fmt::format("magnet:?xt=urn:btih:{:016x}{:016x}{:08x}", Mix(HashText(name, 1)),
                                Mix(HashText(name, 2)), static_cast<std::uint32_t>(Mix(HashText(name, 3))));
  image.md5 = fmt::format("{:016x}{:016x}", Mix(HashText(name, 4)), Mix(HashText(name, 5)));
  image.hardwareBoardIds = {"ZX60-DN-R2", "ZX60-CN-R1"};
  image.name = std::move(name);
  images_.push_back(std::move(image));
}

Reply Controller::listUpgradeImages(std::string_view) {
  json::array images;
  for (const auto& image : images_) {
    json::array boards;
    for (const auto& board : image.hardwareBoardIds) boards.emplace_back(board);
    images.emplace_back(json::object{
        {"name", image.name},
        {"magnetUri", image.magnetUri},
        {"md5", image.md5},
        {"hardwareBoardIds", std::move(boards)},
    });
  }
  return JsonReply(json::object{{"images", std::move(images)}});
}

Reply Controller::addUpgradeImage(std::string_view body) {
  const auto request = ParseObject(body);
  const auto url = request ? TextMember(*request, "imageUrl") : std::nullopt;
  if (!url) return ErrorReply(400, "Expected a JSON object with a text member \"imageUrl\"");
  std::string name = imageNameFromUrl(*url);
  if (name.empty()) return result(false, fmt::format("Invalid image URL {}", *url));
  for (const auto& image : images_)
    if (image.name == name) return result(false, fmt::format("Image {} already exists", name));
  std::string message = fmt::format("Image {} added", name);
  addImage(std::move(name));
  return result(true, message);
}

Reply Controller::delUpgradeImage(std::string_view body) {
  const auto request = ParseObject(body);
  const auto name = request ? TextMember(*request, "name") : std::nullopt;
  if (!name) return ErrorReply(400, "Expected a JSON object with a text member \"name\"");
  const auto erased = std::erase_if(images_, [&](const Image& image) { return image.name == *name; });
  if (erased == 0) return result(false, fmt::format("Image {} not found", *name));
  return result(true, fmt::format("Image {} deleted", *name));
}

Reply Controller::seedUpgradeImage(std::string_view body) {
  const auto request = ParseObject(body);
  const auto name = request ? TextMember(*request, "imageName") : std::nullopt;
  if (!name) return ErrorReply(400, "Expected a JSON object with a text member \"imageName\"");
  for (auto& image : images_) {
    if (image.name != *name) continue;
    image.seeded = true;
    return result(true, fmt::format("Seeding image {}", *name));
  }
  return result(false, fmt::format("Image {} not found", *name));
}

}  // namespace dravik::sim
