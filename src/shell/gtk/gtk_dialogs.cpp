// Native file choosers and message dialogs. Each is shown without a nested loop; its answer
// goes to `done` on the main thread once, when the person answers or closes it.
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {
namespace {

using Impl = GtkBackend::Impl;

// Turns the optional parent label into its GtkWindow; with no label, or a label that names no open
// window, it gives nullptr and the dialog opens without a parent instead of failing.
GtkWindow* parent_of(Impl& impl, const std::optional<std::string>& label) {
  if (!label) return nullptr;
  NativeWindow* w = impl.find(*label);
  return w ? w->window : nullptr;
}

// "glb" -> "*.[gG][lL][bB]": GTK 3 patterns are case-sensitive, extensions are not.
std::string pattern_for(std::string_view extension) {
  // A lone "*" stays the match-all pattern; the loop would otherwise turn it into "*.*", which
  // only matches names with a dot.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    char lower = static_cast<char>(g_ascii_tolower(c));
    char upper = static_cast<char>(g_ascii_toupper(c));
    // Characters without case, such as digits and punctuation, are copied as they are. Letters
    // become a bracket pair, so "mp3" gives "*.[mM][pP]3".
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += std::string("[") + lower + upper + "]";
    }
  }
  return pattern;
}

// Adds one GtkFileFilter per FileFilter, in the given order. Each extension becomes its own
// pattern, so a file that matches any one of them passes that filter.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, pattern_for(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

GtkWidget* file_chooser(Impl& impl, const FileDialogOptions& o, GtkFileChooserAction action, const char* accept) {
  // An empty title falls back to "Save" for the save action and to "Open" for every other action,
  // including folder picking.
  const char* fallback = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "Save" : "Open";
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(o.title.empty() ? fallback : o.title.c_str(), parent_of(impl, o.parent), action,
                                  "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Keeps the choice to local files, which chosen_paths needs because it reads plain filenames.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, o.filters);
  if (o.start_folder) gtk_file_chooser_set_current_folder(chooser, o.start_folder->c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

// gtk_file_chooser_get_filenames hands over both the list and its strings. Each string is copied
// into a path before it is freed, and the list itself is freed last.
PickedPaths chosen_paths(GtkFileChooser* chooser) {
  PickedPaths paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* f = files; f; f = f->next) {
    paths.emplace_back(static_cast<char*>(f->data));
    g_free(f->data);
  }
  g_slist_free(files);
  return paths;
}

// Connects the one answer of a dialog: `answer` reads it, then the dialog goes.
template <class T>
void on_answer(GtkWidget* dialog, std::function<T(GtkDialog*, int)> answer, std::function<void(T)> done) {
  // Holds both callbacks on the heap, because the "response" handler runs long after on_answer has
  // returned.
  struct Waiting {
    std::function<T(GtkDialog*, int)> answer;
    std::function<void(T)> done;
  };
  auto* waiting = new Waiting{std::move(answer), std::move(done)};
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* w = static_cast<Waiting*>(data);
        T value = w->answer(d, response);
        // `done` is moved out before the dialog is destroyed, because destroying it disconnects
        // the handler and its destroy notify deletes `w`. `done` runs last, after the dialog is
        // gone.
        auto done = std::move(w->done);
        gtk_widget_destroy(GTK_WIDGET(d));  // frees `w`
        done(std::move(value));
      }),
      waiting, [](gpointer data, GClosure*) { delete static_cast<Waiting*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// Info falls through to the same GTK_MESSAGE_INFO that is returned after the switch.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

}  // namespace

// `options` is captured by copy because the posted task may run after the caller's object is gone.
// `impl` is captured by reference.
void run_open_dialog(Impl& impl, const FileDialogOptions& options, std::function<void(PickedPaths)> done) {
  // Dialogs are native widgets: shown on the main thread whoever asks.
  impl.queue->run_or_post([&impl, options, done = std::move(done)]() mutable {
    auto action = options.pick_folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = file_chooser(impl, options, action, "_Open");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    on_answer<PickedPaths>(
        dialog,
        [](GtkDialog* d, int response) {
          // Any other response, whether Cancel or closing the window, gives an empty list, so
          // `done` is still called once.
          return response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(d)) : PickedPaths{};
        },
        std::move(done));
  });
}

void run_save_dialog(Impl& impl, const FileDialogOptions& options,
                     std::function<void(std::optional<std::filesystem::path>)> done) {
  // Dialogs are native widgets: shown on the main thread whoever asks.
  impl.queue->run_or_post([&impl, options, done = std::move(done)]() mutable {
    GtkWidget* dialog = file_chooser(impl, options, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK asks before accepting the name of a file that already exists.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.file_name.empty()) gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
    using Picked = std::optional<std::filesystem::path>;
    on_answer<Picked>(
        dialog,
        [](GtkDialog* d, int response) -> Picked {
          if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
          PickedPaths paths = chosen_paths(GTK_FILE_CHOOSER(d));
          // Only the first chosen path is used; an accepted answer with no path counts as no
          // choice.
          if (paths.empty()) return std::nullopt;
          return paths.front();
        },
        std::move(done));
  });
}

void run_message_dialog(Impl& impl, const MessageDialogOptions& options, std::function<void(bool)> done) {
  // Dialogs are native widgets: shown on the main thread whoever asks.
  impl.queue->run_or_post([&impl, options, done = std::move(done)]() mutable {
    // The "%s" format keeps any percent signs in the message from being read as format directives.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(impl, options.parent), GTK_DIALOG_MODAL,
                                               message_type(options.kind), GTK_BUTTONS_NONE, "%s",
                                               options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    // The cancel button is added only when a label is given, and it goes before OK. OK is the
    // default response, so Enter confirms.
    if (options.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Only OK gives true; Cancel and closing the dialog both give false.
    on_answer<bool>(dialog, [](GtkDialog*, int response) { return response == GTK_RESPONSE_OK; }, std::move(done));
  });
}

}  // namespace shell::gtk
