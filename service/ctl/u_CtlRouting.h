// kestrinctl's routing by recipient: the mailbox's routing values as options of `mailbox add`
// and `mailbox set`, its table under `mailbox route`, and what show prints of them.
//
// TRoutingOptions / AddRoutingOptions(command, options): --route-by-recipient yes|no,
//   --recipient-headers "NAME NAME ...", --recipient-to-cc yes|no.
// ApplyRoutingOptions(options, command, mailbox): the options `command` was given, laid over
//   the mailbox.
// CheckRoutingOptions(setup, mailbox): the mailbox dialog's routing checks (u_AccountChecks.h),
//   raising ECtlError with their sentence.
// AddRoutingJson(mailbox, setup, json): route_by_recipient, recipient_headers, recipient_to_cc
//   and routes (address, destination by name, rewrite).
// AddRouteCommands(mailbox_command): `mailbox route add NAME ADDRESS DESTINATION [--rewrite]`
//   (a rule for an address already in the table replaces it), `route remove NAME ADDRESS`,
//   `route list NAME [--json]`, and `route test NAME FILE` (FILE "-": standard input), which
//   prints where a message with those headers, or one typed address, would go: the service's
//   own routing (common/u_Routing.h). add and remove save by the window's merge rule.
// Main thread only; raise ECtlError, and ERegistryException when the store refuses a write.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "common/u_Setup.h"

namespace kestrin {

struct TRoutingOptions {
  bool ByRecipient = false;
  std::string Headers;
  bool ToCc = false;
};

void AddRoutingOptions(CLI::App& command, TRoutingOptions& options);
void ApplyRoutingOptions(const TRoutingOptions& options, const CLI::App& command,
                         TPOP3Account& mailbox);
void CheckRoutingOptions(const TSetup& setup, const TPOP3Account& mailbox);
void AddRoutingJson(const TPOP3Account& mailbox, const TSetup& setup, nlohmann::ordered_json& json);
void AddRouteCommands(CLI::App& mailbox_command);

}  // namespace kestrin
