// The program's command dispatcher and flush state behind the bundle's page, for benchmarks
// that drive that page: the page's bench calls go to `page`, every other call to the program's
// commands.
//
//   flush::Lifecycle lifecycle;
//   bench::PageRun page;
//   auto app = bench::program_app(page, lifecycle);
//   auto report = page.run(**app, script, std::chrono::minutes(10));
#pragma once

#include <memory>

#include "flush.h"
#include "page_bench.h"
#include "shell/app.h"

namespace bench {

shell::Result<std::unique_ptr<shell::App>> program_app(PageRun& page, flush::Lifecycle& lifecycle);

}  // namespace bench
