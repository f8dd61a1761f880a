// The destination dialog's protocol: a "Protocol" choice of SMTP or LMTP, which decides what the
// server box may hold and whether the port counts.
//
// TProtocolChoice(dialog, server, port, security): makes the label "P&rotocol:" and its box
//   cProtocol ("SMTP", "LMTP") in `dialog`, for the dialog to put in a row (Label, Box).
//   Load(protocol) / Store(protocol): the account's Protocol into the box and back; a number
//     that names no protocol shows no choice and is stored unchanged.
//   Choosing a protocol proposes its port while the port is the other's standard one
//     (ProtocolPort: 24 for LMTP, SMTP's for the security mode). Under LMTP a server box that
//     holds a socket path (IsSocketPath) disables the port box, which such a server does not use.
//   Check(): CheckProtocolServer for the boxes as they stand: Ok, or Refused with the sentence and
//     the server box (the protocol box when none is chosen) to take the focus.
// Owned by the dialog, as its children are. Window thread only.
#pragma once

#include <QObject>

#include "common/u_Accounts.h"
#include "console/u_AccountDialog.h"

class QComboBox;
class QLabel;
class QSpinBox;
class QWidget;

namespace kestrin {

class TProtocolChoice : public QObject {
  Q_OBJECT
 public:
  TProtocolChoice(QWidget& dialog, QComboBox& server, QSpinBox& port, QComboBox& security);
  QLabel* Label() const { return FLabel; }
  QComboBox* Box() const { return FBox; }
  void Load(TDeliveryProtocol protocol);
  void Store(TDeliveryProtocol& protocol) const;
  TFieldCheck Check() const;

 private:
  void Chosen(int index);
  // The port box enabled unless the server is a socket path under LMTP.
  void ShowPort();
  TDeliveryProtocol Protocol() const;
  TSecurity Security() const;

  QComboBox& FServer;
  QSpinBox& FPort;
  QComboBox& FSecurity;
  QLabel* FLabel;   // owned by the dialog
  QComboBox* FBox;  // owned by the dialog
  int FPrevious = -1;
};

}  // namespace kestrin
