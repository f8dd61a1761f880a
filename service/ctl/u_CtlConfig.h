// kestrinctl config: the whole configuration as a readable TOML file, and the store made to
// match one.
//
// The file: a [settings] table (interval, max_threads, max_per_host, verbose, timeout,
// max_message_size, metrics_port), then one [[destination]] and one [[mailbox]] table per
// account, named by `name`, with the dialogs' fields (server, port, security, fingerprint, login,
// authentication, provider, authorize_url, token_url, scopes, client_id; a destination's email
// and protocol, a mailbox's forward_to, the name of its destination, paused, hold_refused,
// notice_address, route_by_recipient, recipient_headers, recipient_to_cc and its routes as
// [[mailbox.route]] tables of address, destination by name and rewrite). Secrets are `password`,
// `client_secret` and `refresh_token` as text, or by reference, `password_file` and
// `client_secret_file`: a file whose first line is read at apply time (a relative path from the
// configuration file's folder), so the file itself can live in version control.
// ExportConfig(file, with_secrets): writes the file (standard output for an empty name), its
//   accounts in the order of their names. Without with_secrets no secret is written; with it
//   the file is private to its owner (0600). A file is always a new one renamed into place.
// ApplyConfig(file, dry_run): reads the file, checks every account as the dialogs check it, and
//   prints what it adds, changes and removes; unless dry_run, writes only that, by the window's
//   merge rule. A value the file leaves out takes its default, but a secret left out keeps the
//   stored one. Nothing to change says so. Returns 0.
// Both raise ECtlError: a mistake in the file names its line ("FILE:LINE: ...") and nothing is
// written; ERegistryException when the store refuses a write. Main thread only.
#pragma once

#include <string>

namespace kestrin {

void ExportConfig(const std::string& file, bool with_secrets);
int ApplyConfig(const std::string& file, bool dry_run);

}  // namespace kestrin
