// The application context: everything the shell builds the application from.
//
// The values come from context/kavra.conf.json, turned into code by the build
// (cmake/KavraContext.cmake); nothing is read from a configuration file at run time.
// The program reads back only the identifier, the main window's additional browser
// arguments and the "updater" plug-in settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

// Where every backend serves the embedded bundle: "kavra://localhost/<path>".
inline constexpr std::string_view kAssetScheme = "kavra";
inline constexpr std::string_view kAssetHost = "localhost";

class AssetBundle;
struct Acl;

struct WindowConfig {
  std::string label;
  std::string url;  // a path of the asset bundle, such as "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool drag_drop_enabled = true;  // the shell's own file-drop handling
  std::string additional_browser_args;
  bool resizable = true;
  bool visible = true;
  // Asked before the window's page navigates to another address; false refuses. None: every
  // navigation proceeds.
  std::function<bool(const std::string& url)> on_navigation;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string frontend_dist;
  std::string dev_url;
  std::optional<std::string> csp;  // none: no Content-Security-Policy anywhere
  bool freeze_prototype = false;
  std::vector<std::string> bundle_icons;
  std::string bundle_licence_file;
  std::vector<std::string> bundle_external_bin;
  nlohmann::ordered_json plugins;  // {"updater": {"allowDowngrades": false, "pubkey": "..."}}
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string package_name;
  std::string authors;
  std::string description;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct Context {
  Config config;
  std::shared_ptr<const AssetBundle> assets;
  Icon default_icon;
  PackageInfo package;
  std::shared_ptr<const Acl> acl;
};

}  // namespace shell
