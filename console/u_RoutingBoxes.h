// The mailbox dialog's routing by recipient: a button beside the destination, and the Routing
// dialog that button opens, with "Route by recipient" and the table.
//
// TRoutingBoxes(dialog, forward_to): makes the button (btnRouting, "Who gets what...": short, so
//   that the dialog keeps its width, with a letter the dialog's other controls leave), owned by
//   the dialog, whose tool tip says whether the mailbox routes ("Routing by recipient is off:
//   every message goes to this destination", or "Routing by recipient: N route(s); ...");
//   `forward_to` gives the key of the destination the dialog has chosen now (where what matches
//   no route goes).
//   Button() is the button, for the destination's row (it takes no row of its own, so that the
//   dialog stays within a small screen at a large font).
//   SetDestinations(destinations): the destinations a route may name (copies are kept).
//   Load(mailbox) / Store(mailbox): the mailbox's Routing into the controls and back.
//   Check(): OK's check of the table (CheckRouting, service/connect/u_AccountChecks.h): a refusal
//     under kRoutingCaption with the focus on btnRouting, or Ok.
//   btnRouting opens the Routing dialog (TfRouting, object name "fRouting") window-modal over the
//   mailbox dialog; its OK keeps what it shows, Cancel what was there.
// TfRouting(parent, routing, destinations, forward_to): "Route by recipient"
//   (cbRouteByRecipient), the table of routes (tblRoutes: the
//   address or @domain, the destination chosen from a list, Rewrite), Add and Remove
//   (btnAddRoute, btnRemoveRoute), the recipient headers in order (eRecipientHeaders), whether
//   To and Cc may name the recipients (cbRecipientToCc), and the test field: headers pasted or
//   an address typed into eRoutingTest, and btnRoutingTest shows in lblRoutingResult where that
//   message would go ("This message would go to ..."), by the service's own routing
//   (common/u_Routing.h) over the table as the dialog shows it now. OK (btnOK) refuses what
//   Check refuses, with its box; Routing() gives what the controls hold.
// Window thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "common/u_Accounts.h"
#include "console/u_AccountDialog.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace kestrin {

class TfRouting : public QDialog {
  Q_OBJECT
 public:
  TfRouting(QWidget* parent, const TRouting& routing, const TSMTPAccounts& destinations,
            std::string forward_to);
  TRouting Routing() const;

 private:
  void AddRoute(const TRoute& route);
  void ShowTest();
  void Accept();

  const TSMTPAccounts& FDestinations;
  const std::string FForwardTo;
  QCheckBox* cbRouteByRecipient;
  QTableWidget* tblRoutes;
  QLineEdit* eRecipientHeaders;
  QCheckBox* cbRecipientToCc;
  QPlainTextEdit* eRoutingTest;
  QLabel* lblRoutingResult;
};

class TRoutingBoxes {
 public:
  TRoutingBoxes(QDialog& dialog, std::function<std::string()> forward_to);
  void SetDestinations(const TSMTPAccounts& destinations);
  void Load(const TPOP3Account& mailbox);
  void Store(TPOP3Account& mailbox) const;
  TFieldCheck Check() const;
  QPushButton* Button() const { return btnRouting; }

 private:
  void OpenRouting();
  // The button's tool tip for FRouting.
  void ShowRouting();

  QDialog& FDialog;
  std::function<std::string()> FForwardTo;
  QPushButton* btnRouting;
  TRouting FRouting;
  TSMTPAccounts FDestinations;
};

}  // namespace kestrin
