/* The floor of the bridge benchmark: a bare WebKitGTK program, written directly against the
 * library, whose page calls a tiny command the fastest way it knows: a POST with a tiny JSON
 * body to the program's own custom scheme, which serves the page too (so no CORS), answered
 * by native code at once with a tiny JSON body read back by the page as JSON.
 *
 *   bare_command <width> <height> <calls per batch> <warm-up calls>
 *
 * It measures in turns with another program, told by its standard input: after its warm-up
 * it writes "ready"; then each line "go" makes the page time one batch of sequential calls,
 * and the mean time of one call in milliseconds is written as a line; "end" ends it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static int per_batch, warmup;
/* The page's request for its next turn, held until standard input says "go" or "end". */
static WebKitURISchemeRequest *waiting;
static int stdin_closed;

static void answer(WebKitURISchemeRequest *request, const char *text, const char *type) {
  GInputStream *stream = g_memory_input_stream_new_from_data(text, (gssize)strlen(text), NULL);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)strlen(text));
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

static const char *kPage =
    "<!doctype html><meta charset=\"utf-8\"><script>\n"
    "const call = () => fetch('bare://localhost/get_app_version', {method: 'POST',\n"
    "    headers: {'Content-Type': 'application/json'}, body: '{}'}).then((r) => r.json());\n"
    "(async () => {\n"
    "  const perBatch = %d, warmup = %d;\n"
    "  for (let i = 0; i < warmup; i++) if (await call() !== '0.13.0') throw new Error('wrong answer');\n"
    "  let last = '';\n"
    "  for (;;) {\n"
    "    const turn = await fetch('bare://localhost/turn?' + last, {method: 'POST'}).then((r) => r.text());\n"
    "    if (turn !== 'go') break;\n"
    "    const start = performance.now();\n"
    "    for (let i = 0; i < perBatch; i++) await call();\n"
    "    last = String((performance.now() - start) / perBatch);\n"
    "  }\n"
    "})();\n"
    "</script>";

static void on_request(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  const char *path = webkit_uri_scheme_request_get_path(request);
  if (strcmp(path, "/get_app_version") == 0) {
    /* The body is read as any POST handler would; this command takes no arguments. */
    GInputStream *body = webkit_uri_scheme_request_get_http_body(request);
    if (body) {
      char buffer[256];
      while (g_input_stream_read(body, buffer, sizeof buffer, NULL, NULL) > 0) {
      }
      g_object_unref(body);
    }
    answer(request, "\"0.13.0\"", "application/json");
  } else if (strcmp(path, "/turn") == 0) {
    const char *query = strchr(webkit_uri_scheme_request_get_uri(request), '?');
    printf("%s\n", query && query[1] ? query + 1 : "ready");
    fflush(stdout);
    waiting = g_object_ref(request);
    if (stdin_closed) {
      answer(waiting, "end", "text/plain");
      g_clear_object(&waiting);
    }
  } else if (strcmp(path, "/index.html") == 0) {
    static char *page;
    if (!page) page = g_strdup_printf(kPage, per_batch, warmup);
    answer(request, page, "text/html");
  } else {
    GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

static gboolean on_stdin(GIOChannel *channel, GIOCondition condition, gpointer unused) {
  (void)condition, (void)unused;
  char *line = NULL;
  GIOStatus status = g_io_channel_read_line(channel, &line, NULL, NULL, NULL);
  int go = status == G_IO_STATUS_NORMAL && line && strncmp(line, "go", 2) == 0;
  g_free(line);
  if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  if (!go) stdin_closed = 1;
  if (waiting) {
    answer(waiting, go ? "go" : "end", "text/plain");
    g_clear_object(&waiting);
  }
  if (!go) gtk_main_quit();
  return go ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: bare_command <width> <height> <calls per batch> <warm-up calls>\n");
    return 2;
  }
  int width = atoi(argv[1]), height = atoi(argv[2]);
  per_batch = atoi(argv[3]);
  warmup = atoi(argv[4]);
  gtk_init(&argc, &argv);
  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", on_request, NULL, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  GIOChannel *input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget *view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
