// kestrinctl: everything the window does, from a terminal or a script.
//
//   kestrinctl destination add|set|show|list|remove NAME [options]
//   kestrinctl mailbox add|set|show|list|remove NAME [options]
//   kestrinctl test NAME
//   kestrinctl status [NAME] [--json]
//   kestrinctl run [NAME]
//   kestrinctl sign-in NAME [--device-url URL] [--browser]
//   kestrinctl config export [FILE] [--with-secrets]
//   kestrinctl config apply FILE [--dry-run]
//
// The store is the one under KESTRIN_ROOT; its owner changes it, others read it where the owner
// opened it to them. Exit status 0 on success, 1 on a refusal or failure (with a message on
// standard error), 2 on a usage error; status has its own (u_CtlStatus.h).
#include <sys/prctl.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "platform/registry/registry.h"
#include "service/ctl/u_CtlAccounts.h"
#include "service/ctl/u_CtlConfig.h"
#include "service/ctl/u_CtlSecrets.h"
#include "service/ctl/u_CtlSignIn.h"
#include "service/ctl/u_CtlStatus.h"

namespace {
constexpr int kUsageError = 2;
}  // namespace

int main(int argc, char** argv) {
  // The tool holds passwords, client secrets and refresh tokens, typed or read: no core file is
  // written of it and no process of the same user may trace it or read its memory.
  prctl(PR_SET_DUMPABLE, 0);
  CLI::App app{"kestrinctl: Kestrin's mailboxes, destinations and service from the command line",
               "kestrinctl"};
  app.require_subcommand(1);
  int exit_code = 0;
  kestrin::AddAccountCommands(app, exit_code);

  std::string status_name;
  bool status_json = false;
  CLI::App* status = app.add_subcommand("status",
                                        "how the mailboxes fare; exit 0, 1 failing or the "
                                        "store unwritable, 3 service not running");
  status->add_option("NAME", status_name, "only this mailbox");
  status->add_flag("--json", status_json, "as JSON");
  status->callback([&] { exit_code = kestrin::Status(status_name, status_json); });

  std::string run_name;
  CLI::App* run = app.add_subcommand("run", "a pass now, of one mailbox or of every mailbox");
  run->add_option("NAME", run_name, "only this mailbox");
  run->callback([&] { exit_code = kestrin::Run(run_name); });

  std::string sign_in_name, device_url;
  bool browser = false;
  CLI::App* sign_in =
      app.add_subcommand("sign-in", "signs an OAuth 2.0 account in from a terminal");
  sign_in->add_option("NAME", sign_in_name, "the account's name")->required();
  sign_in->add_option("--device-url", device_url,
                      "the provider's device authorization endpoint (Microsoft's is known)");
  sign_in->add_flag("--browser", browser, "a browser and the redirect, not the device code");
  sign_in->callback([&] { exit_code = kestrin::SignIn(sign_in_name, device_url, browser); });

  std::string config_file;
  bool with_secrets = false, dry_run = false;
  CLI::App* config =
      app.add_subcommand("config", "the whole configuration as a TOML file")->require_subcommand(1);
  CLI::App* config_export = config->add_subcommand("export", "writes the configuration");
  config_export->add_option("FILE", config_file, "the file (standard output without one)");
  config_export->add_flag("--with-secrets", with_secrets,
                          "with passwords, client secrets and sign-ins (the file is private)");
  config_export->callback([&] { kestrin::ExportConfig(config_file, with_secrets); });
  CLI::App* config_apply = config->add_subcommand("apply", "makes the store match the file");
  config_apply->add_option("FILE", config_file, "the file")->required();
  config_apply->add_flag("--dry-run", dry_run, "shows what would change, writes nothing");
  config_apply->callback([&] { exit_code = kestrin::ApplyConfig(config_file, dry_run); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help ends with 0; a usage error with 2, as the other tools end one.
    return app.exit(error) == 0 ? 0 : kUsageError;
  } catch (const kestrin::ECtlError& error) {
    std::cerr << "kestrinctl: " << error.what() << "\n";
    return 1;
  } catch (const kestrin::platform::ERegistryException& error) {
    std::cerr << "kestrinctl: the store refused the change (" << error.what()
              << "): only its owner may change it.\n";
    return 1;
  }
  return exit_code;
}
