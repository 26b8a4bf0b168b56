// The program on the person's desktop: each window's page gets exactly the configured size
// (the window grows by its menu bar), the About box shows the program's icon, and an outside
// address goes to the person's opener without the opener's chatter reaching the program's
// standard output or error.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "context/compiled.h"
#include "e2e_program.h"
#include "e2e_x11.h"
#include "program_process.h"

using shell::Json;
namespace fs = std::filesystem;

namespace {

// Runs `f` on the GTK thread and waits for its value.
template <class F>
auto on_gtk_thread(E2eProgram& p, F f) {
  std::promise<decltype(f())> done;
  auto answer = done.get_future();
  p.backend().post([&] { done.set_value(f()); });
  return answer.get();
}

// The value of `expression` in the page of the window `label`, once that page has loaded.
std::optional<Json> value_in(E2eProgram& p, const std::string& label, const std::string& expression) {
  std::string tag = label + ": " + expression;
  for (int attempt = 0; attempt < 60; ++attempt) {
    (void)p.backend().eval(label, "document.readyState === 'complete' && window.__KAVRA__.invoke('e2e_report', {tag: " +
                                      Json(tag).dump() + ", value: (" + expression + ")})");
    if (auto value = p.wait_report(tag, std::chrono::milliseconds(500))) return value;
  }
  return std::nullopt;
}

std::vector<GtkWidget*> toplevels() {
  std::vector<GtkWidget*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) found.push_back(GTK_WIDGET(l->data));
  g_list_free(all);
  return found;
}

// The menu item with this label anywhere under `widget`, submenus included.
GtkMenuItem* menu_item_labelled(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (text && label == text) return GTK_MENU_ITEM(widget);
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
    return submenu ? menu_item_labelled(submenu, label) : nullptr;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkMenuItem* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = menu_item_labelled(GTK_WIDGET(l->data), label);
  g_list_free(children);
  return found;
}

GtkWidget* about_dialog() {
  for (GtkWidget* w : toplevels())
    if (GTK_IS_ABOUT_DIALOG(w) && gtk_widget_get_visible(w)) return w;
  return nullptr;
}

// What the About box shows as its logo: the pixels as RGBA rows, empty when it shows none.
std::vector<std::uint8_t> logo_pixels(GtkWidget* dialog) {
  GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(dialog));
  if (!logo || gdk_pixbuf_get_n_channels(logo) != 4) return {};
  int width = gdk_pixbuf_get_width(logo);
  int stride = gdk_pixbuf_get_rowstride(logo);
  const guint8* pixels = gdk_pixbuf_read_pixels(logo);
  std::vector<std::uint8_t> rows;
  for (int y = 0; y < gdk_pixbuf_get_height(logo); ++y)
    rows.insert(rows.end(), pixels + y * stride, pixels + y * stride + width * 4);
  return rows;
}

TEST(ProgramDesktopE2e, EachPageGetsTheConfiguredSize) {
  struct Case {
    const char* label;
    int width;
    int height;
  };
  constexpr Case kCases[] = {{"main", 1440, 900}, {"docs", 1180, 820}};
  E2eProgram program;
  int code = program.run([&](E2eProgram& p) {
    p.wait_page_ready();
    ASSERT_EQ(p.invoke("'docs_open'")["state"], "resolved");
    ASSERT_TRUE(e2e::find_window("Kavra Documentation"));
    for (const Case& c : kCases) {
      auto size = value_in(p, c.label, "[window.innerWidth, window.innerHeight]");
      EXPECT_EQ(size, Json({c.width, c.height})) << c.label;
    }
  });
  EXPECT_EQ(code, 0);
}

TEST(ProgramDesktopE2e, TheAboutBoxShowsTheProgramsIcon) {
  E2eProgram program;
  int code = program.run([](E2eProgram& p) {
    ASSERT_TRUE(e2e::find_window("Kavra Editor"));
    p.wait_page_ready();
    bool activated = on_gtk_thread(p, [] {
      for (GtkWidget* w : toplevels()) {
        if (GtkMenuItem* item = menu_item_labelled(w, "About Kavra Editor")) {
          gtk_menu_item_activate(item);
          return true;
        }
      }
      return false;
    });
    ASSERT_TRUE(activated) << "no menu item About Kavra Editor";
    ASSERT_TRUE(e2e::find_window("About Kavra Editor"));
    auto logo = on_gtk_thread(p, [] {
      GtkWidget* dialog = about_dialog();
      auto pixels = dialog ? logo_pixels(dialog) : std::vector<std::uint8_t>{};
      if (dialog) gtk_widget_destroy(dialog);
      return pixels;
    });
    shell::Icon icon = context::default_window_icon();
    ASSERT_EQ(logo.size(), icon.rgba.size()) << "the About box shows no logo, or one of another size";
    EXPECT_TRUE(std::equal(logo.begin(), logo.end(), icon.rgba.begin())) << "the logo is not the program's icon";
  });
  EXPECT_EQ(code, 0);
}

// Standard output and error go to a file while `f` runs; what was written there.
template <class F>
std::string captured_output(const fs::path& file, F f) {
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = dup(STDOUT_FILENO);
  int saved_err = dup(STDERR_FILENO);
  FILE* capture = std::fopen(file.c_str(), "w");
  dup2(fileno(capture), STDOUT_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  f();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  std::fclose(capture);
  return slurp(file);
}

// The documentation page follows a link to another site: the person's opener gets the address
// and prints what xdg-open prints when it finds no browser, which must not reach the program's
// own output.
TEST(ProgramDesktopE2e, TheOpenersOutputStaysOutOfTheProgramsOutput) {
  E2eProgram program;
  fs::path bin = program.home() / "bin";
  fs::path record = program.home() / "opened";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\n"
                                     "echo \"stand-in opener: opening $1\"\n"
                                     "echo \"stand-in opener: no method available for opening $1\" >&2\n"
                                     "printf '%s' \"$1\" > '" + record.string() + ".part'\n"
                                     "mv '" + record.string() + ".part' '" + record.string() + "'\n";
  chmod((bin / "xdg-open").c_str(), 0755);
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  std::string output;
  int code = program.run([&](E2eProgram& p) {
    p.wait_page_ready();
    ASSERT_EQ(p.invoke("'docs_open'")["state"], "resolved");
    ASSERT_TRUE(value_in(p, "docs", "true"));
    output = captured_output(program.home() / "output", [&] {
      (void)p.backend().eval("docs", "location.href = 'https://example.org/kavra-guide'");
      p.wait_for([&] { return fs::exists(record); });
    });
  });
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp(record), "https://example.org/kavra-guide") << "the opener never ran";
  EXPECT_EQ(output.find("stand-in opener"), std::string::npos) << output;
}

}  // namespace
