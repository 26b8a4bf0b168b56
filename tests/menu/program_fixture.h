// The program's own start-up on the in-process backend, running until the fixture ends.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib.h"
#include "platform/temp_dir.h"
#include "shell/headless/headless_backend.h"

struct HeadlessProgram {
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::mutex mutex;
  std::vector<std::string> scripts;  // every script evaluated in any page
  std::thread loop;

  // A bare binary without KAVRA_PLATFORM_URL, so accounts are off, in a HOME of its own.
  platform::TempDir home = std::move(*platform::TempDir::create("kavra-program-home-"));

  HeadlessProgram() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("KAVRA_PLATFORM_URL");
    backend->on_eval = [this](const std::string&, const std::string& script) {
      std::lock_guard lock(mutex);
      scripts.push_back(script);
    };
    loop = std::thread([this] { kavra_editor_desktop_lib::run_with(backend, home.path() / "kavra-editor"); });
    backend->wait_until_running();
    backend->drain();
  }
  ~HeadlessProgram() {
    backend->signal_exit();
    loop.join();
  }
  shell::Reply call(std::string command, shell::Json args = shell::Json::object(), std::string window = "main") {
    return backend->call(window, std::move(command), std::move(args));
  }
};
