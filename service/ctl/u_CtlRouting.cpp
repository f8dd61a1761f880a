#include "service/ctl/u_CtlRouting.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "common/u_Routing.h"
#include "service/connect/u_AccountChecks.h"
#include "service/ctl/u_CtlAccounts.h"
#include "service/ctl/u_CtlSecrets.h"
#include "service/ctl/u_CtlStatus.h"
#include "service/ctl/u_CtlStore.h"

namespace kestrin {

namespace {

using nlohmann::ordered_json;

// The most bytes of a message `route test` reads: its headers are at its start.
constexpr std::size_t kMaxTestedHeaders = 1 << 20;

bool Given(const CLI::App& command, const char* name) {
  const CLI::Option* option = command.get_option_no_throw(name);
  return option && option->count() > 0;
}

TPOP3Account& NamedMailbox(const TSetup& setup, const std::string& name) {
  TPOP3Account* mailbox = FindMailbox(setup, name);
  if (!mailbox) throw ECtlError("No mailbox is named \"" + name + "\".");
  return *mailbox;
}

std::string DestinationName(const TSetup& setup, const std::string& key) {
  const TSMTPAccount* destination = setup.SMTPAccounts.FindByKey(key);
  return destination ? destination->Name : key;
}

// The routes of a mailbox changed as `change` says, checked and saved.
template <class TChange>
void ChangeRoutes(const std::string& name, const TChange& change) {
  TCtlStore store;
  TSetup& setup = store.Edit();
  TPOP3Account& mailbox = NamedMailbox(setup, name);
  change(setup, mailbox.Routing.Routes);
  CheckRoutingOptions(setup, mailbox);
  store.Save();
  NoteRestartIfRunning();
}

void AddRoute(const std::string& name, const std::string& address, const std::string& destination,
              bool rewrite) {
  ChangeRoutes(name, [&](const TSetup& setup, std::vector<TRoute>& routes) {
    const TSMTPAccount* target = FindDestination(setup, destination);
    if (!target) throw ECtlError("No destination is named \"" + destination + "\".");
    if (!IsRouteAddress(address))
      throw ECtlError(std::string(kRoutingCaption) + ": " +
                      RoutingCheckText({TRoutingCheck::Address, address}));
    const TRoute route{address, target->Key, rewrite};
    for (TRoute& had : routes)
      if (SameAccountKey(had.Address, address)) {
        had = route;
        std::cout << "Route for " << address << " changed.\n";
        return;
      }
    routes.push_back(route);
    std::cout << "Route for " << address << " added.\n";
  });
}

void RemoveRoute(const std::string& name, const std::string& address) {
  ChangeRoutes(name, [&](const TSetup&, std::vector<TRoute>& routes) {
    const auto count = std::erase_if(
        routes, [&](const TRoute& route) { return SameAccountKey(route.Address, address); });
    if (count == 0) throw ECtlError("Mailbox \"" + name + "\" has no route for " + address + ".");
    std::cout << "Route for " << address << " removed.\n";
  });
}

ordered_json RoutesJson(const TPOP3Account& mailbox, const TSetup& setup) {
  ordered_json routes = ordered_json::array();
  for (const TRoute& route : mailbox.Routing.Routes)
    routes.push_back({{"address", route.Address},
                      {"destination", DestinationName(setup, route.Destination)},
                      {"rewrite", route.Rewrite}});
  return routes;
}

void ListRoutes(const std::string& name, bool json) {
  CheckReadable();
  TSetup setup;
  setup.Load();
  const TPOP3Account& mailbox = NamedMailbox(setup, name);
  if (json) {
    std::cout << JsonText(RoutesJson(mailbox, setup)) << "\n";
    return;
  }
  for (const TRoute& route : mailbox.Routing.Routes)
    std::cout << route.Address << "\t-> " << DestinationName(setup, route.Destination)
              << (route.Rewrite ? "\trewrite" : "") << "\n";
}

std::string ReadHeaders(const std::string& file) {
  std::ifstream opened;
  if (file != "-") {
    opened.open(file, std::ios::binary);
    if (!opened) throw ECtlError("Cannot read " + file + ".");
  }
  std::istream& in = file == "-" ? std::cin : opened;
  std::string text(kMaxTestedHeaders, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

void TestRoute(const std::string& name, const std::string& file) {
  CheckReadable();
  TSetup setup;
  setup.Load();
  const TPOP3Account& mailbox = NamedMailbox(setup, name);
  const std::string headers = ReadHeaders(file);
  if (!mailbox.Routing.ByRecipient)
    std::cout << "Mailbox \"" << name << "\" does not route by recipient: every message goes to "
              << DestinationName(setup, mailbox.ForwardTo) << ". With routing on:\n";
  std::cout << DeliveriesText(RouteHeaderText(headers, mailbox, setup.SMTPAccounts)) << "\n";
}

}  // namespace

void AddRoutingOptions(CLI::App& command, TRoutingOptions& options) {
  command.add_option("--route-by-recipient", options.ByRecipient,
                     "yes: each message goes where its recipients' routes say");
  command.add_option("--recipient-headers", options.Headers,
                     "the headers that name the recipients, in order");
  command.add_option("--recipient-to-cc", options.ToCc,
                     "yes: To and Cc name them when none of those headers does");
}

void ApplyRoutingOptions(const TRoutingOptions& options, const CLI::App& command,
                         TPOP3Account& mailbox) {
  if (Given(command, "--route-by-recipient")) mailbox.Routing.ByRecipient = options.ByRecipient;
  if (Given(command, "--recipient-headers")) mailbox.Routing.Headers = options.Headers;
  if (Given(command, "--recipient-to-cc")) mailbox.Routing.FromToCc = options.ToCc;
}

void CheckRoutingOptions(const TSetup& setup, const TPOP3Account& mailbox) {
  const TRoutingProblem problem = CheckRouting(mailbox.Routing, setup.SMTPAccounts);
  if (problem.Check != TRoutingCheck::Ok)
    throw ECtlError(std::string(kRoutingCaption) + ": " + RoutingCheckText(problem));
}

void AddRoutingJson(const TPOP3Account& mailbox, const TSetup& setup, ordered_json& json) {
  json["route_by_recipient"] = mailbox.Routing.ByRecipient;
  json["recipient_headers"] = mailbox.Routing.Headers;
  json["recipient_to_cc"] = mailbox.Routing.FromToCc;
  json["routes"] = RoutesJson(mailbox, setup);
}

void AddRouteCommands(CLI::App& mailbox_command) {
  CLI::App* route = mailbox_command.add_subcommand("route", "a mailbox's routes by recipient")
                        ->require_subcommand(1);
  struct TArgs {
    std::string Name, Address, Destination, File;
    bool Rewrite = false, Json = false;
  };
  auto args = std::make_shared<TArgs>();
  CLI::App* add = route->add_subcommand("add", "sends an address or @domain to a destination");
  add->add_option("NAME", args->Name, "the mailbox's name")->required();
  add->add_option("ADDRESS", args->Address, "an address, or @ and a domain")->required();
  add->add_option("DESTINATION", args->Destination, "the destination's name")->required();
  add->add_flag("--rewrite", args->Rewrite, "the recipient becomes the destination's address");
  add->callback([args] { AddRoute(args->Name, args->Address, args->Destination, args->Rewrite); });
  CLI::App* remove = route->add_subcommand("remove", "removes the route of an address");
  remove->add_option("NAME", args->Name, "the mailbox's name")->required();
  remove->add_option("ADDRESS", args->Address, "the route's address or @domain")->required();
  remove->callback([args] { RemoveRoute(args->Name, args->Address); });
  CLI::App* list = route->add_subcommand("list", "lists a mailbox's routes");
  list->add_option("NAME", args->Name, "the mailbox's name")->required();
  list->add_flag("--json", args->Json, "as JSON");
  list->callback([args] { ListRoutes(args->Name, args->Json); });
  CLI::App* test = route->add_subcommand("test", "where a message would go");
  test->add_option("NAME", args->Name, "the mailbox's name")->required();
  test->add_option("FILE", args->File, "a message or its headers (-: standard input)")->required();
  test->callback([args] { TestRoute(args->Name, args->File); });
}

}  // namespace kestrin
