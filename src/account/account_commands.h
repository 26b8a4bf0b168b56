// The seventeen account commands of the page.
//
// Each command has a typed body that works on the registered `AccountService` and gives JSON
// or a `CommandError`, and a dispatcher row body that reads the arguments with the shell's
// argument reader and calls it; the dispatcher answers the page from what the row gives:
//   account_state, account_legal_seen, account_open_legal   main thread
//   the other fourteen                                      worker pool
//
// Rules shared by all: after the arguments, the accounts-off test comes first; e-mail
// addresses and codes are trimmed of Unicode white space, passwords, versions and ids never;
// no command judges an input itself or retries a request. Passwords travel only in the
// request body; tokens are never part of an answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/client.h"
#include "account/legal.h"
#include "account/service.h"
#include "flush.h"
#include "platform/result.h"
#include "shell/app.h"
#include "shell/args.h"

namespace account {

using CommandResult = platform::Result<shell::Json, CommandError>;

// "terms" or "privacy" exactly; else "no_legal" with "No such text: {text}".
platform::Result<legal::LegalKind, CommandError> parse_legal_kind_arg(std::string_view text);

// ---- typed bodies (worker unless noted) ----

CommandResult legal_seen(AccountService& service, std::string_view kind);  // main thread
CommandResult open_legal(AccountService& service, std::string_view kind);  // main thread
CommandResult sign_in(AccountService& service, std::string_view email, const std::string& password);
CommandResult sign_up(AccountService& service, std::string_view email, const std::string& password,
                      const std::string& terms_version, const std::optional<std::string>& newsletter_version);
CommandResult verify_email(AccountService& service, std::string_view code);
CommandResult resend_code(AccountService& service);
CommandResult sign_out(AccountService& service, const flush::ProjectDirty& dirty, bool everywhere);
CommandResult delete_account(AccountService& service, const flush::ProjectDirty& dirty, const std::string& password);
CommandResult release_installation(AccountService& service, const std::string& id);
CommandResult me(AccountService& service);
CommandResult set_newsletter(AccountService& service, bool on, const std::optional<std::string>& text_version);
CommandResult change_email(AccountService& service, std::string_view new_email, const std::string& password);
CommandResult confirm_email_change(AccountService& service, std::string_view code);
CommandResult forgot_password(AccountService& service, std::string_view email);
CommandResult reset_password(AccountService& service, std::string_view email, std::string_view code,
                             const std::string& new_password);
CommandResult read_legal(AccountService& service);

// ---- dispatcher rows ----

shell::Answer<shell::Json> account_state(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_legal_seen(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_open_legal(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_sign_in(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_sign_up(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_verify_email(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_resend_code(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_sign_out(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_delete(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_release_installation(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_me(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_set_newsletter(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_change_email(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_confirm_email_change(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_forgot_password(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_reset_password(shell::App& app, const shell::Args& args);
shell::Answer<shell::Json> account_legal(shell::App& app, const shell::Args& args);

}  // namespace account
