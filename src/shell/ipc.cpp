#include "shell/ipc.h"

#include <atomic>

namespace shell {
namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(lower_ascii(std::move(name)), std::move(value));
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  std::string wanted = lower_ascii(std::string(name));
  for (const auto& [n, v] : entries_)
    if (n == wanted) return std::string_view(v);
  return std::nullopt;
}

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::send(Reply reply) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(reply));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

void Responder::resolve(Json value) const {
  Reply r;
  r.kind = Reply::Kind::Json;
  r.json = std::move(value);
  send(std::move(r));
}

void Responder::resolve_bytes(Bytes bytes) const {
  Reply r;
  r.kind = Reply::Kind::Bytes;
  r.bytes = std::move(bytes);
  send(std::move(r));
}

void Responder::reject(std::string text) const {
  Reply r;
  r.kind = Reply::Kind::ErrorText;
  r.text = std::move(text);
  send(std::move(r));
}

void Responder::reject_json(Json error) const {
  Reply r;
  r.kind = Reply::Kind::ErrorJson;
  r.json = std::move(error);
  send(std::move(r));
}

}  // namespace shell
