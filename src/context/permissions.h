// The grants of the shell's own commands, compiled in from context/permissions.json.
//
// Every grant is for the window "main", from the application's own pages only; the
// program's own commands need none. The start-up puts the table into the shell's Context:
//
//   ctx.acl = context::shell_permissions();
//
// The table is checked when the build turns it into code (cmake/KavraPermissions.cmake).
#pragma once

#include <memory>

#include "shell/acl.h"

namespace context {

// The one table of the process, built on first use; read-only.
std::shared_ptr<const shell::Acl> shell_permissions();

}  // namespace context
