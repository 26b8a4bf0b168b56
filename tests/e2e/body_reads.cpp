#include "body_reads.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct BodyReads {
  std::mutex mutex;
  std::map<GInputStream*, std::string> open;  // body streams not yet finalised, by their request's address
  std::map<std::string, std::size_t> bytes;   // read, by address
  std::size_t message_json = 0;
};

BodyReads& reads() {
  static BodyReads shared;  // written from whichever thread reads a body
  return shared;
}

template <class Function>
Function* next_definition(const char* name) {
  return reinterpret_cast<Function*>(reinterpret_cast<std::uintptr_t>(dlsym(RTLD_NEXT, name)));
}

// A finalised stream's address may be taken by another stream, which is no body.
void forget_stream(gpointer, GObject* stream) {
  std::lock_guard lock(reads().mutex);
  reads().open.erase(reinterpret_cast<GInputStream*>(stream));
}

}  // namespace

extern "C" GInputStream* webkit_uri_scheme_request_get_http_body(WebKitURISchemeRequest* request) {
  static auto* webkit_own = next_definition<GInputStream*(WebKitURISchemeRequest*)>(__func__);
  GInputStream* body = webkit_own(request);
  if (body) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::lock_guard lock(reads().mutex);
    reads().open[body] = uri ? uri : "";
    g_object_weak_ref(G_OBJECT(body), forget_stream, nullptr);
  }
  return body;
}

extern "C" gssize g_input_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                      GError** error) {
  static auto* gio_own =
      next_definition<gssize(GInputStream*, void*, gsize, GCancellable*, GError**)>(__func__);
  gssize n = gio_own(stream, buffer, count, cancellable, error);
  if (n > 0) {
    std::lock_guard lock(reads().mutex);
    if (auto body = reads().open.find(stream); body != reads().open.end())
      reads().bytes[body->second] += static_cast<std::size_t>(n);
  }
  return n;
}

extern "C" char* jsc_value_to_json(JSCValue* value, guint indent) {
  static auto* jsc_own = next_definition<char*(JSCValue*, guint)>(__func__);
  char* json = jsc_own(value, indent);
  if (json) {
    std::lock_guard lock(reads().mutex);
    reads().message_json += std::strlen(json);
  }
  return json;
}

namespace e2e {

std::size_t body_bytes_read(const std::string& uri) {
  std::lock_guard lock(reads().mutex);
  auto read = reads().bytes.find(uri);
  return read == reads().bytes.end() ? 0 : read->second;
}

std::size_t message_json_bytes() {
  std::lock_guard lock(reads().mutex);
  return reads().message_json;
}

}  // namespace e2e
