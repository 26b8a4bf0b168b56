// The dialog plug-in: native open, save and message dialogs for the page. Each call waits for
// the person on a worker; the App shows the dialog itself on the main thread.
#include "shell/args.h"
#include "shell/plugins.h"

namespace shell {
namespace fs = std::filesystem;
using platform::Result;

namespace {

// Absent or null filters give an empty list. Otherwise the value must be an array of objects, each
// with a string name and an array of string extensions. Any element that breaks this rejects the
// whole argument, with one message naming the type of the entire value.
Result<std::vector<FileFilter>> read_filters(const Args& args) {
  Json list = args.value("filters");
  std::vector<FileFilter> filters;
  if (list.is_null()) return filters;
  auto bad = [&] {
    return platform::fail(args.invalid("filters", "invalid type: " + platform::json::describe_value(list) +
                                                      ", expected a sequence of {name, extensions}"));
  };
  if (!list.is_array()) return bad();
  for (const auto& item : list) {
    if (!item.is_object() || !item.value("name", Json()).is_string() || !item.value("extensions", Json()).is_array())
      return bad();
    FileFilter f{item["name"].get<std::string>(), {}};
    for (const auto& ext : item["extensions"]) {
      if (!ext.is_string()) return bad();
      f.extensions.push_back(ext.get<std::string>());
    }
    filters.push_back(std::move(f));
  }
  return filters;
}

// The options both file dialogs share. A default path that is a folder is where the dialog
// starts; any other is a file: its folder is where the dialog starts, its name is proposed.
Result<FileDialogOptions> file_options(const Args& args) {
  FileDialogOptions options;
  options.title = TRY(args.get<std::optional<std::string>>("title")).value_or("");
  options.filters = TRY(read_filters(args));
  options.parent = args.window_label();
  if (auto start = TRY(args.get<std::optional<std::string>>("defaultPath"))) {
    fs::path p(*start);
    // Errors from the check are dropped, so a path that cannot be examined counts as a file:
    // "/missing/report.txt" starts in "/missing" and proposes "report.txt".
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      options.start_folder = p;
    } else {
      // A bare name such as "notes.txt" has no parent, so only the name is proposed and the start
      // folder stays unset.
      if (p.has_parent_path()) options.start_folder = p.parent_path();
      options.file_name = p.filename().string();
    }
  }
  return options;
}

Result<MessageKind> message_kind(const Args& args) {
  // A missing kind means "info". Any string other than the three listed is refused, quoting the
  // value as JSON.
  auto kind = TRY(args.get<std::optional<std::string>>("kind")).value_or("info");
  if (kind == "info") return MessageKind::Info;
  if (kind == "warning") return MessageKind::Warning;
  if (kind == "error") return MessageKind::Error;
  return platform::fail(args.invalid("kind", "unknown variant " + Json(kind).dump() +
                                                  ", expected one of \"info\", \"warning\", \"error\""));
}

Result<MessageDialogOptions> message_options(const Args& args) {
  MessageDialogOptions options;
  options.message = TRY(args.get<std::string>("message"));
  options.title = TRY(args.get<std::optional<std::string>>("title")).value_or("");
  options.kind = TRY(message_kind(args));
  // okLabel replaces the options' label only when it is given. cancelLabel stays optional, so an
  // absent one stays absent.
  if (auto ok = TRY(args.get<std::optional<std::string>>("okLabel"))) options.ok_label = *ok;
  options.cancel_label = TRY(args.get<std::optional<std::string>>("cancelLabel"));
  options.parent = args.window_label();
  return options;
}

Result<Json> show_open(App& app, const Args& args) {
  auto options = TRY(file_options(args));
  options.pick_folder = TRY(args.flag("directory", false));
  options.multiple = TRY(args.flag("multiple", false));
  // recursive counts only when picking folders, so on a file pick it grants nothing beyond the
  // picked files.
  bool recursive = TRY(args.flag("recursive", false)) && options.pick_folder;
  // The flag is copied out because options is moved into pick_open on the next line.
  bool multiple = options.multiple;
  PickedPaths picked = app.pick_open(std::move(options));
  // A cancelled dialog picks nothing and answers null.
  if (picked.empty()) return Json(nullptr);
  Json paths = Json::array();
  for (const auto& p : picked) {
    // Each picked path is granted before it is answered, so the page can use it straight away with
    // the fs commands.
    allow_picked_path(app, p, recursive);
    paths.push_back(path_text(p));
  }
  // Without multiple only the first path is answered, as a string. With multiple the answer is an
  // array, even for a single path.
  return multiple ? paths : paths[0];
}

Result<Json> show_save(App& app, const Args& args) {
  auto picked = app.pick_save(TRY(file_options(args)));
  if (!picked) return Json(nullptr);
  // Only the chosen save path itself is granted, never its folder's contents.
  allow_picked_path(app, *picked, false);
  return Json(path_text(*picked));
}

Result<Json> show_message(App& app, const Args& args) { return Json(app.ask(TRY(message_options(args)))); }

}  // namespace

Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  // All three commands run on a worker because each one waits until the person closes the dialog.
  p.commands["open"] = answered_on_worker(show_open);
  p.commands["save"] = answered_on_worker(show_save);
  p.commands["message"] = answered_on_worker(show_message);
  return p;
}

}  // namespace shell
