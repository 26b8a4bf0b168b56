// The shell's own plug-ins: the command families a page reaches as "plugin:<family>|<command>".
//
// The start-up adds them to the builder, the file system, dialogs and the updater first:
//
//   builder.plugin(shell::fs_plugin()).plugin(shell::dialog_plugin()).plugin(shell::updater_plugin());
//   for (auto& p : shell::core_plugins()) builder.plugin(std::move(p));
//
// A call reaches a plug-in only when the grant table in the Context allows it for the calling
// window (shell/acl.h). The page calls them as
//   window.__KAVRA__.invoke("plugin:fs|read_dir", {path: "/home/me/project"})
// with one JSON object of camelCase keys. A required key that is missing or of the wrong type
// rejects the call with "invalid args `{key}` for command `{command}`: {reason}"; optional keys
// may be missing or null. The argument shapes and answers, per family:
//
// event (sent to pages by App::emit / App::emit_to, which evaluate
//        `window.__KAVRA__.deliver({event, payload})`; the page keeps its callbacks by id)
//   listen    {event, handler?}             -> id: `handler` (the page's own id for its
//                                              callback) when given, else a new number
//   unlisten  {event, eventId}              -> null (an unknown id is no error)
//   emit      {event, payload?}             -> null, to every window
//   emit_to   {target, event, payload?}     -> null, to the window labelled `target`
//   Event names are non-empty and use only letters, digits and "-", "/", ":", "_".
//
// dialog (each runs on a worker while the person answers; every picked path joins the fs scope:
//         a file as that file, a folder with the entries directly inside it, or with its whole
//         tree when `recursive` is true)
//   open     {title?, filters?, defaultPath?, directory?, multiple?, recursive?}
//            -> null when cancelled; a path; an array of paths when `multiple`
//   save     {title?, filters?, defaultPath?}  -> null when cancelled, or the path
//   message  {message, title?, kind?, okLabel?, cancelLabel?}  -> true for the ok button
//            kind: "info" (default), "warning" or "error"; two buttons when cancelLabel is given
//   filters: [{name, extensions: ["kvr", "glb"]}]; defaultPath: a folder to start in, or a
//   file path (its folder to start in, its name proposed by the save dialog).
//
// path (lexical: nothing is read from the disk except by resolve_directory's lookups)
//   basename           {path, ext?}   -> the last component ("/a/b.txt" -> "b.txt"; with
//                                        ext ".txt" -> "b"); an error when there is none
//   dirname            {path}         -> the parent ("/a/b.txt" -> "/a"); an error when none
//   extname            {path}         -> the extension without its dot ("png"), "" when none
//   is_absolute        {path}         -> bool
//   join               {paths: [..]}  -> the parts joined and normalized; an absolute part
//                                        starts over
//   normalize          {path}         -> without ".", ".." and repeated or trailing "/"
//   resolve            {paths: [..]}  -> as join, from the current folder: always absolute
//   resolve_directory  {directory, path?} -> the base folder, with `path` joined when given.
//      directory: "appData", "appLocalData", "appConfig" (all App::app_local_data_dir()),
//      "appCache" (<cache>/<identifier>), "appLog" (<home>/Library/Logs/<identifier>),
//      "home", "temp", "config", "data", "localData", "cache", "desktop", "document",
//      "download", "picture", "audio", "video", "public", "template" (the XDG folders),
//      "resource" (the folder of the running executable).
//
// fs (absolute paths inside the scope only: the path as given and the file it names once
//     symbolic links are followed must both be in App::path_allowed, else "forbidden path: {}";
//     system failures read "{command}({path}): {description} (os error {n})")
//   exists                     {path}                 -> bool
//   mkdir                      {path, recursive?}     -> null (recursive: parents too, and an
//                                                        existing folder is no error)
//   read_dir                   {path}   -> [{name, isDirectory, isFile, isSymlink}] by name
//                                          (isDirectory/isFile follow symbolic links)
//   read_file                  {path}                 -> the raw bytes
//   read_text_file             {path}                 -> the text (invalid UTF-8 as U+FFFD)
//   read_text_file_lines       {path, maxLines?}      -> {id, lines, done}: the first lines
//   read_text_file_lines_next  {id, maxLines?}        -> {lines, done}: the next ones
//      Lines come without their "\n" or "\r\n"; maxLines defaults to 1000; a reader ends when
//      `done` is answered, and at most 32 are kept open (the oldest is dropped).
//   write_text_file            {path, contents}       -> null; written to "<path>.tmp", flushed
//                                                        and renamed over the target
//
// window (`label` names the window, the calling one when missing)
//   title, inner_size, outer_size, scale_factor, is_* and the other getters {label?}
//                                           -> the backend's answer (Backend::window_info)
//   set_title                 {label?, title} -> null
//   internal_toggle_maximize  {label?}        -> null
//   get_all_windows           {}              -> [label, ...]
// webview (one web view per window, with the window's label, filling its content area)
//   get_all_webviews          {}      -> [{label, windowLabel}]
//   internal_toggle_devtools  {label?} -> null
//   webview_position          {label?} -> {x: 0, y: 0}
//   webview_size              {label?} -> {width, height} (the window's inner size)
// app
//   name, version, identifier  {}  -> text (the package's name and version, the identifier
//                                     in force)
//   bundle_type                {}  -> null (this build is not installed from a package)
//   supports_multiple_windows  {}  -> true
//   shell_version              {}  -> kShellVersion
//   register_listener {event} -> id;  remove_listener {event, id} -> null
//
// menu, tray, image, resources: granted but not carried by this shell; every call answers
// "Command plugin:<family>|<command> not supported by this shell".
//
// updater: no commands a page may call (the program checks and installs updates through its
// own commands); the plug-in only reserves the family.
#pragma once

#include <filesystem>
#include <vector>

#include "shell/app.h"

namespace shell {

// The version of this shell's command interface, answered by "plugin:app|shell_version".
inline constexpr const char* kShellVersion = "1.0.0";

Plugin fs_plugin();
Plugin dialog_plugin();
Plugin updater_plugin();

// event, path, window, webview, app, menu, tray, image, resources, in this order.
std::vector<Plugin> core_plugins();

// The fs scope as the fs commands read it. A picked path joins it as picked and as it resolves
// through symbolic links; a path is inside when both its own form and its resolved form are,
// so a link inside a picked folder does not lead out of it.
void allow_picked_path(App& app, const std::filesystem::path& picked, bool recursive);
bool fs_scope_allows(const App& app, const std::filesystem::path& path);

// The person's Downloads folder as the desktop names it (user-dirs.dirs), else "Downloads"
// in the home folder.
Result<std::filesystem::path> downloads_folder();

}  // namespace shell
