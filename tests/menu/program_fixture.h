// The program's own start-up on the in-process backend, running until the fixture ends.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib.h"
#include "shell/headless/headless_backend.h"

struct HeadlessProgram {
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::mutex mutex;
  std::vector<std::string> scripts;  // every script evaluated in any page
  std::thread loop;

  HeadlessProgram() {
    backend->on_eval = [this](const std::string&, const std::string& script) {
      std::lock_guard lock(mutex);
      scripts.push_back(script);
    };
    loop = std::thread([this] { kavra_editor_desktop_lib::run_with(backend, std::nullopt); });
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
