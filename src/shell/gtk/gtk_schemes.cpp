// The private scheme (assets and commands) and the script-message road.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "platform/json_parse.h"
#include "shell/assets.h"
#include "shell/gtk/bridge_protocol.h"
#include "shell/gtk/give_back_memory.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/loopback_answers.h"

namespace shell::gtk {
namespace {

using Impl = GtkBackend::Impl;

constexpr const char* kMessageHandler = "kavra";

GInputStream* stream_of(AnswerBody body) {
  auto* owned = new AnswerBody(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<AnswerBody*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, unsigned status,
                 const char* content_type) {
  GObjectRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream, size));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish(WebKitURISchemeRequest* request, HttpAnswer answer) {
  auto size = static_cast<gint64>(answer.body.size());
  GObjectRef<GInputStream> stream(stream_of(std::move(answer.body)));
  finish_with(request, stream.get(), size, answer.status, answer.content_type.c_str());
}

// A rejection whose JSON text is a literal's: it allocates nothing of the program's, for the
// answers given where memory may have run out.
void finish_refused(WebKitURISchemeRequest* request, std::string_view json_text) {
  auto size = gssize(json_text.size());
  GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_data(json_text.data(), size, nullptr));
  finish_with(request, stream.get(), size, 400, "application/json");
}

HttpAnswer text_answer(unsigned status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text)};
}

void dispatch(Impl& impl, Invoke call) {
  if (call.from_bundle_page && impl.options.intercept && impl.options.intercept(call)) return;
  impl.app->handle_invoke(std::move(call));
}

// --- assets --------------------------------------------------------------------------------

void on_asset_request(Impl& impl, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const AssetBundle* bundle = impl.app ? impl.app->context().assets.get() : nullptr;
  if (!bundle || !is_bundle_page_uri(uri ? uri : "")) return finish(request, text_answer(404, "not found"));
  auto asset = serve_asset(*bundle, webkit_uri_scheme_request_get_path(request));
  if (!asset) return finish(request, text_answer(404, "not found"));
  finish(request, {200, std::move(asset->content_type), std::move(asset->body)});
}

// --- commands ------------------------------------------------------------------------------
//
// Their answers carry no CORS headers: only pages of the bundle's own origin may read them.

Headers request_headers(WebKitURISchemeRequest* request) {
  Headers headers;
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  if (!soup) return headers;
  soup_message_headers_foreach(
      soup, [](const char* name, const char* value, gpointer out) { static_cast<Headers*>(out)->add(name, value); },
      &headers);
  return headers;
}

// The request's body in one buffer. WebKit hands it over as a stream of unknown length; the
// bridge tells the size, or for a string the most it can take, in "x-kavra-body-size". That is
// only a hint, from the page: it reserves address space (capped by the caller's bound and
// here, untouched until the bytes arrive, given up when it cannot be had), the stream's end
// decides, and a buffer left far larger than its bytes is shrunk to them. A body past `most`
// is not read further; one whose memory cannot be had is refused, never the program's end.
constexpr std::size_t kBodyHintCap = std::size_t{1} << 31;
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

enum class BodyFault { TooLarge, NoMemory };

std::size_t size_hint(const Headers& headers) {
  std::size_t hint = 0;
  if (auto told = headers.first("x-kavra-body-size")) {
    auto [end, error] = std::from_chars(told->data(), told->data() + told->size(), hint);
    if (error != std::errc() || end != told->data() + told->size()) hint = 0;
  }
  return hint;
}

template <class Buffer>
void reserve_hinted(Buffer& body, std::size_t hint) {
  try {
    body.reserve(hint);
  } catch (const std::bad_alloc&) {
    // The stream's real size may still fit.
  }
}

template <class Buffer>
platform::Result<Buffer, BodyFault> read_stream(GInputStream* stream, std::size_t hint, std::size_t most) {
  Buffer body;
  reserve_hinted(body, std::min({hint, kBodyHintCap, most}));
  // The buffer is filled in place up to its capacity; only bytes beyond it (a wrong or missing
  // hint) make it grow, and a small probe tells the end without growing it.
  constexpr std::size_t kChunk = 1u << 20;
  std::size_t filled = 0;
  for (;;) {
    if (body.capacity() == filled) {
      char probe[16 * 1024];
      gssize n = g_input_stream_read(stream, probe, sizeof probe, nullptr, nullptr);
      if (n <= 0) break;
      if (static_cast<std::size_t>(n) > most - filled) return platform::fail(BodyFault::TooLarge);
      body.insert(body.end(), probe, probe + n);
      filled += static_cast<std::size_t>(n);
      continue;
    }
    body.resize(filled + std::min(body.capacity() - filled, kChunk));
    gssize n = g_input_stream_read(stream, body.data() + filled, body.size() - filled, nullptr, nullptr);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > most) return platform::fail(BodyFault::TooLarge);
    body.resize(filled);
  }
  body.resize(filled);
  if (body.capacity() > 4 * filled + kChunk) body.shrink_to_fit();
  return body;
}

template <class Buffer>
platform::Result<Buffer, BodyFault> read_body(WebKitURISchemeRequest* request, const Headers& headers,
                                              std::size_t most = kUnbounded) {
  GObjectRef<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));  // owned by the caller
  if (!stream.get()) return Buffer();
  try {
    return read_stream<Buffer>(stream.get(), size_hint(headers), most);
  } catch (const std::bad_alloc&) {
    return platform::fail(BodyFault::NoMemory);
  }
}

constexpr std::string_view kNoMemory = "not enough memory for the IPC request";

// Literals, as JSON text too: the destructors and handlers that answer with them may run for an
// exception, memory's too.
constexpr const char* kDroppedText = "the call was dropped without an answer";
constexpr std::string_view kDroppedJson = "\"the call was dropped without an answer\"";
constexpr std::string_view kNoMemoryJson = "\"not enough memory for the IPC request\"";

// A large answer (raw bytes or a string's UTF-8) goes over loopback HTTP when the page's bridge
// can take it that way (its calls carry "?bridge"): the scheme's own answer is then a
// small note {url, size, text}. Measured in a page, a loopback answer of up to 1 MiB costs as
// much as the scheme's own (about as much as one of 2 MiB), so only larger ones take that road.
constexpr std::size_t kLoopbackThreshold = 1u << 20;

HttpAnswer note_of(const std::string& url, std::uint64_t size, bool text) {
  return HttpAnswer{200, "application/x-kavra-loopback", Json{{"url", url}, {"size", size}, {"text", text}}.dump()};
}

// A note for the bridge in place of a large answer, or none when it goes on the scheme.
std::optional<HttpAnswer> loopback_note(HttpAnswer& answer) {
  bool text = answer.content_type == kTextAnswerType;
  if (answer.status != 200 || answer.body.size() <= kLoopbackThreshold ||
      !(text || answer.content_type == "application/octet-stream"))
    return std::nullopt;
  std::size_t size = answer.body.size();
  auto url = LoopbackAnswers::shared().park(answer.body, text);
  if (!url) return std::nullopt;
  return note_of(*url, size, text);
}

// The same for a file answer, which the bridge's responder lets through only when it is large:
// the note goes as soon as the file is open, and its parts are read as the page fetches them.
std::optional<HttpAnswer> loopback_note(const FileAnswer& file) {
  auto url = LoopbackAnswers::shared().park(file);
  if (!url) return std::nullopt;
  return note_of(*url, file.file->size(), false);
}

// WebKit objects are touched on the main thread only, but the last owner of a pending call
// may be a worker: the release is then carried to the main thread (MainQueue::run_or_post).

// One page request waiting for its answer. It is finished on the main thread exactly once;
// a call that all its responders dropped unanswered is rejected rather than left hanging.
class PendingRequest {
 public:
  PendingRequest(std::shared_ptr<MainQueue> queue, WebKitURISchemeRequest* request, bool from_bridge,
                 bool trace_answer)
      : queue_(std::move(queue)), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        from_bridge_(from_bridge), trace_answer_(trace_answer) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    queue_->run_or_post([request = request_, answered = finished_] {
      if (!answered) finish_refused(request, kDroppedJson);
      g_object_unref(request);
    });
  }
  // The least size of a file answer sent from the file (over loopback), for the responder.
  std::uint64_t file_answers_from() const { return from_bridge_ ? kLoopbackThreshold + 1 : Responder::kNoFileAnswers; }
  void answer(Reply reply) {  // main thread
    finished_ = true;
    if (trace_answer_) trace_first_answer();
    if (!from_bridge_) return finish(request_, http_answer(std::move(reply)));
    if (reply.kind == Reply::Kind::File) {
      if (auto note = loopback_note(reply.file)) return finish(request_, std::move(*note));
    }
    HttpAnswer answer = bridge_answer(std::move(reply));
    if (auto note = loopback_note(answer)) return finish(request_, std::move(*note));
    finish(request_, std::move(answer));
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  static void trace_first_answer() {
    constexpr std::string_view kLine = "[startup] first page command answered\n";
    std::fwrite(kLine.data(), 1, kLine.size(), stderr);
    std::fflush(stderr);
  }

  WebKitURISchemeRequest* request_;
  bool from_bridge_;
  bool trace_answer_;
  bool finished_ = false;
};

class MessageReply {
 public:
  MessageReply(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context)
      : queue_(std::move(queue)), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;
  ~MessageReply() {
    queue_->run_or_post([reply = reply_, context = context_, answered = finished_] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, kDroppedText);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void answer(const Reply& r) {  // main thread
    // Not answered until the envelope is made: one that cannot be had leaves the answer to the
    // destructor.
    std::string text = message_envelope(r).dump(-1, ' ', false, Json::error_handler_t::replace);
    finished_ = true;
    GObjectRef<JSCValue> value(jsc_value_new_from_json(context_, text.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool finished_ = false;
};

// Answers on the main thread: at once when already there, else through the queue.
template <class Pending>
Responder responder_for(Impl& impl, std::shared_ptr<Pending> pending,
                        std::uint64_t files_from = Responder::kNoFileAnswers) {
  return Responder(
      [queue = impl.queue, pending](Reply reply) {
        queue->run_or_post([pending, reply = std::move(reply)]() mutable { pending->answer(std::move(reply)); });
      },
      files_from);
}

// Whether the page that sent the request is one of the bundle's: the web view shows a bundle
// page and WebKit's headers name a bundle page as the sender (a remote frame inside it is not).
// A request without Origin is no proof of the page's own origin: a frame of another origin
// that POSTs with mode "no-cors" sends none at all, and only its Referer refuses it (see
// sent_from_bundle).
bool sent_by_bundle_page(WebKitWebView* view, const Headers& headers) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && is_bundle_page_uri(uri) && sent_from_bundle(headers.first("origin"), headers.first("referer"));
}

platform::Result<InvokeBody> text_call_body(Impl& impl, std::string_view command, WebKitURISchemeRequest* request,
                                            const Headers& headers) {
  auto body = read_body<std::string>(request, headers);
  if (!body) return platform::fail(std::string(kNoMemory));
  auto text = text_body(headers, std::move(*body));
  if (!text) return platform::fail(std::move(text.error()));
  return text_arg_body(command, headers, std::move(*text), &impl.text_parts);
}

// The call's arguments; a call whose memory cannot be had (reading, joining its parts,
// parsing) is refused.
platform::Result<InvokeBody> call_body(Impl& impl, std::string_view command, WebKitURISchemeRequest* request,
                                       const Headers& headers) {
  auto type = headers.first("content-type");
  try {
    if (type && type->starts_with(kTextArgType)) return text_call_body(impl, command, request, headers);
    auto body = read_body<Bytes>(request, headers);
    if (!body) return platform::fail(std::string(kNoMemory));
    return invoke_body(command, type, std::move(*body));
  } catch (const std::bad_alloc&) {
    return platform::fail(std::string(kNoMemory));
  }
}

void schedule_text_part_expiry(Impl& impl);

gboolean on_text_parts_due(gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  impl.text_parts_timer = 0;
  if (impl.text_parts.expire()) give_back_memory();
  schedule_text_part_expiry(impl);
  return G_SOURCE_REMOVE;
}

// Parts whose call never comes go when their lifetime ends, whether or not anything else
// arrives.
void schedule_text_part_expiry(Impl& impl) {
  auto due = impl.text_parts.next_expiry();
  if (impl.text_parts_timer != 0 || !due) return;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - TextParts::Clock::now());
  auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, G_MAXUINT));
  impl.text_parts_timer = g_timeout_add(ms, on_text_parts_due, &impl);
}

// A part of a string sent ahead of its call, read no further than the store may still hold.
platform::Result<void> keep_text_part(Impl& impl, WebKitURISchemeRequest* request, const Headers& headers) {
  std::string_view header = headers.first("x-kavra-text-part").value_or("");
  if (impl.text_parts.expire()) give_back_memory();
  std::size_t room = TRY(impl.text_parts.room(header));
  // UTF-16 units of ASCII take twice their UTF-8; the store checks the text's real size.
  std::size_t most = TRY(text_units(headers)) == TextUnits::Utf16 ? 2 * room : room;
  auto body = read_body<std::string>(request, headers, most);
  if (!body) {
    return platform::fail(body.error() == BodyFault::TooLarge ? impl.text_parts.over_limit_text(header)
                                                              : std::string(kNoMemory));
  }
  try {
    TRY(impl.text_parts.add(header, TRY(text_body(headers, std::move(*body)))));
  } catch (const std::bad_alloc&) {
    return platform::fail(std::string(kNoMemory));
  }
  schedule_text_part_expiry(impl);
  return {};
}

// A command call; its address names the command. `handed_over` as for take_script_message.
void on_command_request(Impl& impl, WebKitURISchemeRequest* request, std::string command, bool& handed_over) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!impl.app || !is_bundle_page_uri(uri ? uri : "")) return finish(request, text_answer(404, "not found"));
  if (impl.options.answer_ping && command == kPingCommand) return finish(request, http_answer(Reply{}));
  Headers headers = request_headers(request);
  auto refuse = [&](std::string text) {
    Reply bad;
    bad.kind = Reply::Kind::ErrorText;
    bad.text = std::move(text);
    finish(request, http_answer(bad));
  };
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  NativeWindow* window = view ? impl.find_view(view) : nullptr;
  // The sender is known by WebKit's headers alone, before the body is asked for: what no bundle
  // page sent is refused unread, whatever its body, so that a frame of another origin can
  // neither fill the program's memory nor hold its main loop (nor end the program: WebKitGTK 2.50
  // crashes when asked for the body of a Blob that a frame of another origin POSTed).
  bool from_bundle = window && sent_by_bundle_page(view, headers);
  auto type = headers.first("content-type");
  if (type && type->starts_with(kTextPartType)) {
    // Only the bundle's pages keep parts here, as only they may call commands.
    if (!from_bundle) return refuse(std::string(kBodyNotJson));
    auto kept = keep_text_part(impl, request, headers);
    if (!kept) return refuse(std::move(kept.error().message));
    return finish(request, http_answer(Reply{}));
  }
  // Another sender's call goes on without its arguments, for the App to refuse.
  auto body = from_bundle ? call_body(impl, command, request, headers) : InvokeBody(Json::object());
  if (!body) return refuse(std::move(body.error().message));
  bool from_bridge = from_page_bridge(uri);
  bool trace = !std::exchange(impl.first_request_seen, true) && std::getenv("KAVRA_STARTUP_TRACE") != nullptr;
  auto pending = std::make_shared<PendingRequest>(impl.queue, request, from_bridge, trace);
  handed_over = true;
  std::uint64_t files_from = pending->file_answers_from();
  Invoke call{std::move(command), std::move(*body), std::move(headers), window ? window->label : std::string(),
              from_bundle, responder_for(impl, std::move(pending), files_from)};
  dispatch(impl, std::move(call));
}

// `handed_over` turns true once a PendingRequest owns the request, which then answers it on
// every road, an exception's too.
void take_scheme_request(Impl& impl, WebKitURISchemeRequest* request, bool& handed_over) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "POST") {
    if (auto command = command_from_path(webkit_uri_scheme_request_get_path(request)))
      return on_command_request(impl, request, std::move(*command), handed_over);
  }
  on_asset_request(impl, request);
}

// As with script messages, nothing leaves WebKit's callback as an exception; a request that
// cannot be taken is refused.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  bool handed_over = false;
  try {
    take_scheme_request(*static_cast<Impl*>(data), request, handed_over);
  } catch (const std::bad_alloc&) {
    if (!handed_over) finish_refused(request, kNoMemoryJson);
  } catch (...) {
    if (!handed_over) finish_refused(request, kDroppedJson);
  }
}

// --- script messages -----------------------------------------------------------------------

// The message as JSON; null when it is none or nests too deeply.
Json message_json(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  if (!text) return Json();
  auto parsed = platform::json::parse_bounded(text);
  g_free(text);
  return parsed ? std::move(parsed).value() : Json();
}

// The length of a string in UTF-16 code units, read without its characters: every call of
// JavaScriptCore's API that gives a string's contents (jsc_value_to_string, its bytes, its JSON)
// copies it whole, whatever its size. The context's own Object function boxes the string, which
// shares its characters, and the box's length is a number. None for anything but a string.
// (The message is plain data that WebKit deserialized in this process: nothing of the sender's
// runs here, and the context's built-ins are its own.)
std::optional<std::size_t> string_length(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  GObjectRef<JSCValue> box_of(jsc_context_get_value(jsc_value_get_context(value), "Object"));
  if (!box_of.get() || !jsc_value_is_function(box_of.get())) return std::nullopt;
  GObjectRef<JSCValue> boxed(jsc_value_function_callv(box_of.get(), 1, &value));
  if (!boxed.get() || !jsc_value_is_object(boxed.get())) return std::nullopt;
  GObjectRef<JSCValue> length(jsc_value_object_get_property(boxed.get(), "length"));
  if (!length.get() || !jsc_value_is_number(length.get())) return std::nullopt;
  double units = jsc_value_to_double(length.get());
  if (!(units >= 0 && units <= double(std::numeric_limits<std::uint32_t>::max()))) return std::nullopt;
  return static_cast<std::size_t>(units);
}

// A string member of the message, read alone and copied only when it is at most `most` UTF-16
// code units long; none when the message is no object, or the member no string or longer.
std::optional<std::string> bounded_member(JSCValue* value, const char* name, std::size_t most) {
  if (!jsc_value_is_object(value)) return std::nullopt;
  GObjectRef<JSCValue> member(jsc_value_object_get_property(value, name));
  if (!member.get()) return std::nullopt;
  auto units = string_length(member.get());
  if (!units || *units > most) return std::nullopt;
  GBytes* bytes = jsc_value_to_string_as_bytes(member.get());
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return text;
}

// The arguments travel as JSON text; text that is not JSON counts as no arguments.
platform::Result<Json> message_args(std::string_view command, const Json& message) {
  Json args = message.value("args", Json("{}"));
  if (!args.is_string()) return args;
  auto parsed = parse_call_json(command, args.get_ref<const std::string&>());
  if (parsed) return std::move(parsed).value();
  if (parsed.error().kind == CallJsonError::Kind::Syntax) return Json::object();
  return platform::fail(std::move(parsed.error().message));
}

NativeWindow* window_of(Impl& impl, WebKitUserContentManager* manager) {
  for (auto& [label, w] : impl.windows)
    if (webkit_web_view_get_user_content_manager(w->view) == manager) return w.get();
  return nullptr;
}

// `text` is a literal's: it allocates nothing, for the handler's last resort.
void refuse_message(WebKitScriptMessageReply* reply, const char* text) {
  webkit_script_message_reply_return_error_message(reply, text);
}

// `handed_over` turns true once a MessageReply owns the reply, which then answers it on every
// road, an exception's too.
void take_script_message(Impl& impl, WebKitUserContentManager* manager, JSCValue* value,
                         WebKitScriptMessageReply* reply, bool& handed_over) {
  NativeWindow* window = window_of(impl, manager);
  const char* uri = window ? webkit_web_view_get_uri(window->view) : nullptr;
  if (!impl.app || !window) return refuse_message(reply, "malformed call");
  // The token lives only in the bridge script of the bundle's top-level pages. It is read first,
  // alone, and only when it is no longer than the real one, as a command request's sender is
  // judged by headers: of a message that another page sent, of any size, nothing is copied, its
  // command's name neither, and the App refuses it without a name.
  bool from_bundle = uri && is_bundle_page_uri(uri) &&
                     bounded_member(value, "token", impl.message_token.size()) == impl.message_token;
  Json message = from_bundle ? message_json(value) : Json::object();
  if (from_bundle && (!message.is_object() || !message.value("cmd", Json()).is_string()))
    return refuse_message(reply, "malformed call");
  auto pending = std::make_shared<MessageReply>(impl.queue, reply, jsc_value_get_context(value));
  handed_over = true;
  auto responder = responder_for(impl, std::move(pending));
  if (!from_bundle) {
    Invoke call{std::string(), InvokeBody(Json::object()), Headers(), window->label, false, std::move(responder)};
    return dispatch(impl, std::move(call));
  }
  Headers headers;
  auto sent = message.find("headers");
  if (sent != message.end() && sent->is_object())
    for (auto it = sent->begin(); it != sent->end(); ++it)
      if (it->is_string()) headers.add(it.key(), it->get<std::string>());
  std::string command = message["cmd"].get<std::string>();
  auto args = message_args(command, message);
  if (!args) return responder.reject(std::move(args.error().message));
  Invoke call{std::move(command), InvokeBody(std::move(args).value()), std::move(headers), window->label, true,
              std::move(responder)};
  dispatch(impl, std::move(call));
}

// Nothing leaves a GLib signal handler as an exception (one would end the program): a message
// that cannot be taken, for want of memory above all, is refused.
gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) noexcept {
  bool handed_over = false;
  try {
    take_script_message(*static_cast<Impl*>(data), manager, value, reply, handed_over);
  } catch (const std::bad_alloc&) {
    if (!handed_over) refuse_message(reply, kNoMemory.data());
  } catch (...) {
    if (!handed_over) refuse_message(reply, "malformed call");
  }
  return TRUE;
}

}  // namespace

void register_schemes(Impl& impl) {
  WebKitWebContext* context = impl.context.get();
  webkit_web_context_register_uri_scheme(context, kAssetScheme, on_scheme_request, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

void attach_message_road(Impl& impl, WebKitUserContentManager* manager) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), &impl);
}

void stop_text_part_expiry(Impl& impl) {
  if (impl.text_parts_timer != 0) g_source_remove(std::exchange(impl.text_parts_timer, 0));
}

void install_bridge_script(Impl& impl, WebKitUserContentManager* manager) {
  const char* allow[] = {"kavra://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(impl.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace shell::gtk
