/*
 * Keeps a single documentation window, found again by its label, and sends outside addresses to
 * the desktop's opener. open drops a malformed anchor, then either brings the existing window
 * forward with its hash set or creates it from docs_config, whose navigation guard is
 * allow_navigation. docs_open rejects a malformed page with a quoted message instead of dropping
 * it. docs_save_file proposes a cleaned file name, adds a filter for its extension, asks for a
 * path and writes the text whole.
 */
#include "docs_window.h"

#include "platform/debug_quote.h"
#include "platform/file_manager.h"
#include "platform/url.h"
#include "platform/whole_file.h"
#include "shell/plugins.h"
#include "telemetry.h"

namespace docs_window {
namespace {

constexpr std::string_view kLabel = "docs";
constexpr std::string_view kPage = "docs/index.html";

// Lower-case only: "colour-spaces" passes, while "Intro" fails on its capital and "" fails as
// empty.
bool is_anchor_part(std::string_view part) {
  if (part.empty() || part.size() > 64) return false;
  for (char c : part)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

platform::Result<void> bring_forward(const shell::Window& window, const std::optional<std::string>& anchor) {
  // The anchor is spliced into a quoted script string, which is why only checked anchors reach
  // here; the first step that fails stops the rest.
  if (anchor) TRY(window.eval("location.hash = '#/" + *anchor + "';"));
  TRY(window.unminimize());
  TRY(window.show());
  TRY(window.set_focus());
  return {};
}

shell::WindowConfig docs_config(const shell::App& app, const std::optional<std::string>& anchor) {
  shell::WindowConfig config;
  config.label = std::string(kLabel);
  config.url = std::string(kPage) + (anchor ? "#/" + *anchor : "");
  config.title = "Kavra Documentation";
  config.width = 1180;
  config.height = 820;
  config.min_width = 720;
  config.min_height = 480;
  // Copies the browser arguments of the window labelled "main", if there is one, so the docs
  // window starts with the same ones.
  for (const auto& w : app.config().windows) {
    if (w.label != "main") continue;
    config.additional_browser_args = w.additional_browser_args;
    break;
  }
  config.on_navigation = allow_navigation;
  return config;
}

}  // namespace

bool is_docs_anchor(std::string_view text) {
  auto slash = text.find('/');
  // Splits at the first slash only: "reference/blend" passes, while "a/b/c" fails because the
  // second part holds a slash and "reference/" fails on its empty part.
  if (slash == std::string_view::npos) return is_anchor_part(text);
  return is_anchor_part(text.substr(0, slash)) && is_anchor_part(text.substr(slash + 1));
}

platform::Result<void> open(shell::App& app, std::optional<std::string> anchor) {
  if (anchor && !is_docs_anchor(*anchor)) anchor.reset();
  if (auto window = app.get_window(kLabel)) return bring_forward(*window, anchor);
  TRY(app.create_window(docs_config(app, anchor)));
  return {};
}

bool allow_navigation(const std::string& address) {
  auto url = platform::parse_url(address);
  // Only the asset scheme, about, blob and data pages, or http(s) to the asset host or loopback
  // stay in the window; an address that does not parse also falls through.
  if (url) {
    const std::string& scheme = url->scheme;
    if (scheme == shell::kAssetScheme || scheme == "about" || scheme == "blob" || scheme == "data") return true;
    if ((scheme == "http" || scheme == "https") &&
        (url->host == shell::kAssetHost || url->host == "localhost" || url->host == "127.0.0.1"))
      return true;
  }
  // Refused navigations are not dropped: they are offered to the desktop opener, which ignores
  // schemes it does not take.
  open_external(address);
  return false;
}

void open_external(std::string_view address) {
  auto url = platform::parse_url(address);
  if (!url) return;
  // Other schemes, and addresses that do not parse, return silently without any report.
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != "mailto") return;
  auto started = platform::open_with_desktop(address);
  if (!started) telemetry::report_error("docs: failed to open " + std::string(address) + ": " + started.error().to_string());
}

std::string plain_file_name(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::string kept;
  for (char c : last) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (ok) kept += c;
  }
  // Covers emptied and dot-only names: "../" leaves "" and "..." leaves only dots, both giving
  // "download", while "report v2.pdf" becomes "reportv2.pdf".
  if (kept.find_first_not_of('.') == std::string::npos) return "download";
  return kept;
}

platform::Result<void> docs_open(shell::App& app, std::optional<std::string> page) {
  if (page && !is_docs_anchor(*page))
    return platform::fail("docs_open: " + platform::debug_quote(*page) + " is not a documentation page");
  auto opened = open(app, std::move(page));
  if (!opened) return platform::fail("docs_open: " + opened.error().message);
  return {};
}

platform::Result<std::optional<std::string>> docs_save_file(shell::App& app, std::string_view name,
                                                            std::string_view text,
                                                            const std::string& calling_window) {
  shell::FileDialogOptions options;
  options.file_name = plain_file_name(name);
  if (app.get_window(calling_window)) options.parent = calling_window;
  if (auto downloads = shell::downloads_folder()) options.start_folder = *downloads;
  // The filter is named by the upper-cased extension: "notes.md" gives filter "MD" for "md"; a
  // name with no dot gets no filter.
  auto dot = options.file_name.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = options.file_name.substr(dot + 1);
    std::string upper = ext;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    options.filters.push_back(shell::FileFilter{upper, {ext}});
  }
  auto picked = app.pick_save(options);
  // A cancelled panel is a success with no path, not an error.
  if (!picked) return std::optional<std::string>{};
  std::string shown = picked->string();
  auto written = platform::write_whole_file(*picked, text);
  if (!written) return platform::fail("docs_save_file(" + shown + "): " + written.error().to_string());
  return std::optional<std::string>(shown);
}

}  // namespace docs_window
