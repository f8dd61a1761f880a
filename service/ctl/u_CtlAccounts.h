// kestrinctl's account commands: `destination` and `mailbox`, each with add, set, show, list and
// remove, and `test`, the dialogs' Test of one account.
//
// Accounts are named by the name the user gives them, unique among accounts of their kind; a new
// one gets a key as the window makes one. add and set take the dialogs' fields as options and
// refuse what the dialogs refuse, with the dialogs' sentences; set changes only the options it
// names; both save by the window's merge rule (TCtlStore). Secrets come from a prompt without
// echo (--password, --client-secret) or standard input (--password-stdin,
// --client-secret-stdin), never from an argument. show and list print the accounts, --json as
// JSON; neither ever prints a secret. remove refuses a destination a mailbox forwards to.
// test NAME runs the Test of the mailbox, or else the destination, of that name and prints its
// sentence; the exit status is 0 only when it succeeded.
// AccountJson(account, setup): what show --json prints of one account (also used by status).
// AddAccountCommands(app, exit_code): registers the commands; each sets exit_code, and raises
//   ECtlError or ERegistryException for the tool to report.
// Main thread only.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/u_Setup.h"

namespace kestrin {

nlohmann::ordered_json AccountJson(const TSMTPAccount& destination, const TSetup& setup);
nlohmann::ordered_json AccountJson(const TPOP3Account& mailbox, const TSetup& setup);
// The JSON text printed: stored texts are not all UTF-8 (a server's Latin-1 reply, a name typed
// on a Latin-1 terminal), and a byte that is no UTF-8 is printed as U+FFFD instead of ending
// the tool.
std::string JsonText(const nlohmann::ordered_json& json);

// The stored choices as the tool and the configuration file spell them; false for a text that
// names none.
std::string SecurityName(TSecurity security);
std::string AuthenticationName(TAuthentication authentication);
std::string ProviderName(TOAuthProvider provider);
bool ParseSecurity(const std::string& text, TSecurity& security);
bool ParseAuthentication(const std::string& text, TAuthentication& authentication);
bool ParseProvider(const std::string& text, TOAuthProvider& provider);
// A destination's protocol: "smtp" or "lmtp".
std::string ProtocolName(TDeliveryProtocol protocol);
bool ParseProtocol(const std::string& text, TDeliveryProtocol& protocol);

// The field of the account whose text would break a line sent to a server (a NUL, CR or line
// feed: "joe\r\nDELE 1" as a login would be a second command), or a name that holds a control
// byte, which would act on a terminal; empty when every field is sound.
std::string UnsoundField(const TSMTPAccount& destination);
std::string UnsoundField(const TPOP3Account& mailbox);

void AddAccountCommands(CLI::App& app, int& exit_code);

}  // namespace kestrin
