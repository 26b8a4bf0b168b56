/* The floor of the page benchmarks: a bare WebKitGTK program, written directly against the
 * library, doing the page's work the fastest way it knows, with nothing of the program in it.
 *
 *   bare_webview files <script file>   serves a page that runs the script with `bare` (below)
 *                                      in scope; prints the page's report (JSON) on stdout
 *   bare_webview startup <folder> <width> <height>
 *                                      shows the page <folder>/index.html (the folder's files
 *                                      served as they lie) in a view of that size, with a
 *                                      minimal bridge: every command the page invokes is one
 *                                      POST answered with null; notes the first answer on
 *                                      stderr, then idles
 *
 * The page's tools (`bare` in the script's scope):
 *   bare.readScheme(path)    the file's bytes as the custom scheme's answer
 *   bare.readLoopback(path)  the same bytes over a loopback HTTP server on 127.0.0.1: native code
 *                            opens the file and tells its size, then the page fetches eight
 *                            2 MiB parts at a time (keep-alive connections), each read from
 *                            the open file with one pread as it is asked for
 *   bare.write(bytes, path)  a POST to the scheme; native code writes a temporary file, fsyncs
 *                            it and renames it over the path
 *   bare.report(value)       ends the run with `value` as the report
 * For the scheme's answer, native code reads a file into one buffer of its size (fstat, then
 * read). */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char *page_script;
static const char *page_folder;
static int loopback_port;

/* The file the loopback server answers from (the page reads one file at a time); a part being
 * served holds it open while the next one is opened. */
typedef struct {
  int fd;
  size_t size;
  int users; /* under parked_lock */
} Opened;
static pthread_mutex_t parked_lock = PTHREAD_MUTEX_INITIALIZER;
static Opened *parked;

static void release(Opened *opened) {
  pthread_mutex_lock(&parked_lock);
  int last = --opened->users == 0;
  pthread_mutex_unlock(&parked_lock);
  if (last) {
    close(opened->fd);
    g_free(opened);
  }
}

static Opened *take_parked(void) {
  pthread_mutex_lock(&parked_lock);
  Opened *opened = parked;
  if (opened) opened->users++;
  pthread_mutex_unlock(&parked_lock);
  return opened;
}

static void park(Opened *opened) {
  pthread_mutex_lock(&parked_lock);
  Opened *old = parked;
  parked = opened;
  pthread_mutex_unlock(&parked_lock);
  if (old) release(old);
}

static Opened *open_file(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return NULL;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return NULL;
  }
  Opened *opened = g_new(Opened, 1);
  *opened = (Opened){fd, (size_t)st.st_size, 1};
  return opened;
}

static int pread_all(int fd, char *into, size_t size, off_t at) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, into + done, size - done, at + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += (size_t)n;
  }
  return 1;
}

static GBytes *read_file(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return NULL;
  }
  size_t size = (size_t)st.st_size, done = 0;
  char *data = g_malloc(size ? size : 1);
  while (done < size) {
    ssize_t n = read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  close(fd);
  return g_bytes_new_take(data, done);
}

static int send_all(int fd, const char *p, size_t size, int flags) {
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    p += n;
    size -= (size_t)n;
  }
  return 1;
}

/* GET /<start>/<end> on a keep-alive connection, until the peer closes it. */
static void *serve_connection(void *arg) {
  int fd = (int)(intptr_t)arg;
  char head[8192];
  size_t have = 0;
  char *buffer = NULL; /* one per connection, grown to the largest part */
  size_t capacity = 0;
  for (;;) {
    char *end_of_head;
    while (!(end_of_head = memmem(head, have, "\r\n\r\n", 4))) {
      if (have == sizeof head) goto done;
      ssize_t n = recv(fd, head + have, sizeof head - have, 0);
      if (n <= 0) goto done;
      have += (size_t)n;
    }
    unsigned long long start = 0, end = 0;
    int ok = sscanf(head, "GET /%llu/%llu", &start, &end) == 2;
    Opened *opened = take_parked();
    if (ok && opened && start < end && end <= opened->size && end - start > capacity) {
      buffer = g_realloc(buffer, end - start);
      capacity = end - start;
    }
    char answer[256];
    if (!ok || !opened || start >= end || end > opened->size ||
        !pread_all(opened->fd, buffer, end - start, (off_t)start)) {
      snprintf(answer, sizeof answer,
               "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
      ok = send_all(fd, answer, strlen(answer), 0);
    } else {
      snprintf(answer, sizeof answer,
               "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %llu\r\n"
               "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n\r\n",
               end - start);
      /* The head leaves with the bytes. */
      ok = send_all(fd, answer, strlen(answer), MSG_MORE) && send_all(fd, buffer, end - start, 0);
    }
    if (opened) release(opened);
    if (!ok) break;
    size_t used = (size_t)(end_of_head + 4 - head);
    memmove(head, head + used, have - used);
    have -= used;
  }
done:
  g_free(buffer);
  close(fd);
  return NULL;
}

static void *accept_loop(void *arg) {
  int listener = (int)(intptr_t)arg;
  for (;;) {
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    /* A part's last short segment is not held back for the peer's delayed acknowledgement. */
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pthread_t thread;
    pthread_create(&thread, NULL, serve_connection, (void *)(intptr_t)fd);
    pthread_detach(thread);
  }
  return NULL;
}

static void start_loopback(void) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t length = sizeof address;
  if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, (struct sockaddr *)&address, &length) != 0) {
    perror("bare_webview: loopback");
    exit(1);
  }
  loopback_port = ntohs(address.sin_port);
  pthread_t thread;
  pthread_create(&thread, NULL, accept_loop, (void *)(intptr_t)listener);
  pthread_detach(thread);
}

static void answer(WebKitURISchemeRequest *request, GBytes *body, const char *type) {
  GInputStream *stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(body));
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

static GBytes *text_bytes(const char *text) { return g_bytes_new(text, strlen(text)); }

/* The request's body in one buffer of its size: the stream does not tell its length, so the
 * page sends it in "x-size". */
static GBytes *request_body(WebKitURISchemeRequest *request) {
  GInputStream *stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return g_bytes_new(NULL, 0);
  SoupMessageHeaders *headers = webkit_uri_scheme_request_get_http_headers(request);
  const char *told = headers ? soup_message_headers_get_one(headers, "x-size") : NULL;
  gsize size = told ? strtoull(told, NULL, 10) : 0;
  /* Sized once when the stream tells its length, else grown in steps. */
  gsize capacity = size ? size : 1 << 20, done = 0;
  char *data = g_malloc(capacity);
  for (;;) {
    if (done == capacity) data = g_realloc(data, capacity *= 2);
    gssize n = g_input_stream_read(stream, data + done, capacity - done, NULL, NULL);
    if (n <= 0) break;
    done += (gsize)n;
    if (done == size) break;
  }
  g_object_unref(stream);
  return g_bytes_new_take(data, done);
}

static void write_replacing(const char *path, GBytes *body) {
  char *temp = g_strconcat(path, ".tmp", NULL);
  int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  gsize size = 0, done = 0;
  const char *data = g_bytes_get_data(body, &size);
  while (fd >= 0 && done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  if (fd >= 0) {
    fsync(fd);
    close(fd);
    rename(temp, path);
  }
  g_free(temp);
}

static const char *kTools =
    "const bare = {\n"
    "  readScheme: (p) => fetch('bare://localhost/read?' + encodeURIComponent(p), {method: 'POST'})"
    "      .then((r) => r.arrayBuffer()),\n"
    "  async readLoopback(p) {\n"
    "    const note = await fetch('bare://localhost/park?' + encodeURIComponent(p), {method: 'POST'})"
    "        .then((r) => r.json());\n"
    "    const whole = new Uint8Array(note.size), part = 2 << 20;\n"
    "    let next = 0;\n"
    "    async function some() {\n"
    "      while (next < note.size) {\n"
    "        const start = next, end = Math.min(note.size, start + part);\n"
    "        next = end;\n"
    "        const r = await fetch(note.url + '/' + start + '/' + end, {cache: 'no-store'});\n"
    "        whole.set(new Uint8Array(await r.arrayBuffer()), start);\n"
    "      }\n"
    "    }\n"
    "    await Promise.all([some(), some(), some(), some(), some(), some(), some(), some()]);\n"
    "    return whole.buffer;\n"
    "  },\n"
    "  write: (bytes, p) => fetch('bare://localhost/write?' + encodeURIComponent(p),\n"
    "      {method: 'POST', headers: {'x-size': String(bytes.byteLength)}, body: bytes})"
    "      .then((r) => r.json()),\n"
    "  report: (value) => window.webkit.messageHandlers.report.postMessage(JSON.stringify(value)),\n"
    "};\n";

static GBytes *page(void) {
  GString *html = g_string_new("<!doctype html><meta charset=\"utf-8\"><script>\n");
  g_string_append(html, kTools);
  g_string_append(html, page_script);
  g_string_append(html, "\n</script>");
  return g_string_free_to_bytes(html);
}

/* The start-up page's bridge: the least a page needs to run its first command. */
static const char *kMinimalBridge =
    "window.__KAVRA__ = {\n"
    "  invoke: (cmd, args) => fetch('bare://localhost/invoke', {method: 'POST', body: JSON.stringify(args ?? {})})"
    "      .then((r) => r.json()),\n"
    "  listen: () => Promise.resolve(() => {}),\n"
    "};\n";

static const char *type_of(const char *path) {
  if (g_str_has_suffix(path, ".html")) return "text/html";
  if (g_str_has_suffix(path, ".js")) return "text/javascript";
  if (g_str_has_suffix(path, ".css")) return "text/css";
  return "application/octet-stream";
}

static void fail(WebKitURISchemeRequest *request) {
  GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

/* A file of the page's folder, read whole as it lies. */
static void serve_file(WebKitURISchemeRequest *request, const char *path) {
  char *file = strstr(path, "..") ? NULL : g_build_filename(page_folder, path, NULL);
  GBytes *bytes = file ? read_file(file) : NULL;
  g_free(file);
  if (bytes) answer(request, bytes, type_of(path));
  else fail(request);
}

static void on_request(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  const char *path = webkit_uri_scheme_request_get_path(request);
  const char *uri = webkit_uri_scheme_request_get_uri(request);
  const char *query = strchr(uri, '?');
  char *file = query ? g_uri_unescape_string(query + 1, NULL) : NULL;
  if (strcmp(path, "/invoke") == 0) {
    static int answered;
    answer(request, text_bytes("null"), "application/json");
    if (!answered++) {
      fputs("[startup] first page command answered\n", stderr);
      fflush(stderr);
    }
  } else if (page_folder) {
    serve_file(request, path);
  } else if (strcmp(path, "/index.html") == 0) {
    answer(request, page(), "text/html");
  } else if (strcmp(path, "/read") == 0 && file) {
    answer(request, read_file(file), "application/octet-stream");
  } else if (strcmp(path, "/park") == 0 && file) {
    Opened *opened = open_file(file);
    if (!opened) {
      fail(request);
    } else {
      char note[128];
      snprintf(note, sizeof note, "{\"url\":\"http://127.0.0.1:%d\",\"size\":%zu}", loopback_port, opened->size);
      park(opened);
      answer(request, text_bytes(note), "application/json");
    }
  } else if (strcmp(path, "/write") == 0 && file) {
    GBytes *body = request_body(request);
    write_replacing(file, body);
    g_bytes_unref(body);
    answer(request, text_bytes("null"), "application/json");
  } else {
    fail(request);
  }
  g_free(file);
}

static void on_report(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer unused) {
  (void)manager, (void)unused;
  char *text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  printf("%s\n", text);
  fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

int main(int argc, char **argv) {
  int width = 1280, height = 800;
  if (argc == 3 && strcmp(argv[1], "files") == 0) {
    gchar *script = NULL;
    if (!g_file_get_contents(argv[2], &script, NULL, NULL)) return 1;
    page_script = script;
    start_loopback();
  } else if (argc == 5 && strcmp(argv[1], "startup") == 0) {
    page_folder = argv[2];
    width = atoi(argv[3]);
    height = atoi(argv[4]);
  } else {
    fprintf(stderr, "usage: bare_webview files <script file> | startup <folder> <width> <height>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", on_request, NULL, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "report");
  g_signal_connect(content, "script-message-received::report", G_CALLBACK(on_report), NULL);
  if (page_folder) {
    WebKitUserScript *bridge = webkit_user_script_new(kMinimalBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget *view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
