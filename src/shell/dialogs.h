// Native dialogs: what the program asks for and what comes back.
//
// Dialogs are shown from the main thread. Code on a worker calls the blocking forms on
// `App` (`App::pick_open_file`, ...), which show the dialog on the main thread and wait for
// the answer on a channel; they must never be called on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for everything
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> start_folder;
  std::string file_name;                  // save: the proposed name
  std::optional<std::string> parent;      // a window label
  bool pick_folder = false;
  bool multiple = false;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;  // two buttons when present
  std::optional<std::string> parent;
};

// Picked paths; empty when the person cancelled.
using PickedPaths = std::vector<std::filesystem::path>;

}  // namespace shell
