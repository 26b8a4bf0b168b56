// The asset scheme's lookup over a bundle laid out like the web application's: the perfect
// hash finds exactly the bundle's keys, every request is answered with one of the bundle's
// files (the named one when the decoded path names one), and the content type is a plain
// header value.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/json_reader.h"
#include "platform/percent_decoding.h"
#include "shell/assets.h"

namespace fixture {
std::shared_ptr<const shell::AssetBundle> assets_bundle();
}

namespace {

using Body = std::vector<std::uint8_t>;

// Every file of the bundle, unpacked once.
const std::map<std::string, Body, std::less<>>& files(const shell::AssetBundle& bundle) {
  static const auto all = [&bundle] {
    std::map<std::string, Body, std::less<>> out;
    for (std::string_view key : bundle.keys()) out.emplace(key, shell::serve_asset(bundle, key).value().body);
    return out;
  }();
  return all;
}

bool plain_header_value(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 32 && c < 127; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto bundle = fixture::assets_bundle();
  const auto& all = files(*bundle);
  std::string_view request = fuzz::as_text(data, size);

  FUZZ_CHECK(bundle->find(request).has_value() == all.contains(request), fuzz::printable(request));

  auto answer = shell::serve_asset(*bundle, request);
  FUZZ_CHECK(answer.has_value(), fuzz::printable(request));
  FUZZ_CHECK(plain_header_value(answer->content_type), fuzz::printable(request) + ": " + fuzz::printable(answer->content_type));
  std::string decoded = platform::utf8_lossy(platform::percent_decode(request));
  std::string key = decoded.starts_with('/') ? decoded : "/" + decoded;
  if (auto named = all.find(key); named != all.end() && !request.ends_with('/'))
    FUZZ_CHECK(answer->body == named->second, fuzz::printable(request) + " is not answered with " + fuzz::printable(key));
  bool from_bundle = std::any_of(all.begin(), all.end(), [&](const auto& file) { return file.second == answer->body; });
  FUZZ_CHECK(from_bundle, fuzz::printable(request) + " is answered with something that is no file of the bundle");
  return 0;
}
