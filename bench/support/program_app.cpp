/*
 * Builds the GTK app from the compiled config and dist bundle, managing the lifecycle's state.
 * page sees each call first, and commands take the rest; page is captured by reference, so it must
 * outlive the app.
 */
#include "program_app.h"

#include "commands.h"
#include "context/compiled.h"
#include "context/dist_bundle.h"
#include "shell/gtk/gtk_backend.h"

namespace bench {

shell::Result<std::unique_ptr<shell::App>> program_app(PageRun& page, flush::Lifecycle& lifecycle) {
  shell::Context ctx;
  ctx.config = context::compiled_config();
  ctx.assets = context::dist_bundle();
  shell::Builder builder;
  builder.manage(lifecycle.registry).manage(lifecycle.dirty).manage(lifecycle.flags);
  builder.invoke_handler(
      [&page](shell::App& app, shell::Invoke& call) { return page.handle(call) || commands::invoke_handler(app, call); });
  return builder.build(std::move(ctx), shell::gtk::make_backend());
}

}  // namespace bench
