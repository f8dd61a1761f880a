/*
 * Ties a protocol box to the server, port and security boxes of a dialog. A change of protocol
 * runs through Chosen, which may propose another port, and a change of the server text through
 * ShowPort, which enables or disables the port box. FPrevious holds the last protocol index, so
 * that a choice made in the box can be told from one being loaded.
 */
#include "console/u_ProtocolBoxes.h"

#include <QComboBox>
#include <QLabel>
#include <QSpinBox>

#include "service/connect/u_AccountChecks.h"
#include "service/net/ip_misc.h"

namespace kestrin {

namespace {

// The box's items, indexed by TDeliveryProtocol's number.
constexpr const char* kProtocolTexts[] = {"SMTP", "LMTP"};

}  // namespace

TProtocolChoice::TProtocolChoice(QWidget& dialog, QComboBox& server, QSpinBox& port,
                                 QComboBox& security)
    : QObject(&dialog), FServer(server), FPort(port), FSecurity(security) {
  FBox = new QComboBox(&dialog);
  FBox->setObjectName(QStringLiteral("cProtocol"));
  for (const char* text : kProtocolTexts) FBox->addItem(QString::fromLatin1(text));
  FBox->setCurrentIndex(static_cast<int>(TDeliveryProtocol::Smtp));
  FPrevious = FBox->currentIndex();
  FLabel = new QLabel(QStringLiteral("P&rotocol:"), &dialog);
  FLabel->setObjectName(QStringLiteral("lblProtocol"));
  FLabel->setBuddy(FBox);
  // Connected after the box is filled and FPrevious is set, since adding the first item already
  // changes the current index.
  connect(FBox, &QComboBox::currentIndexChanged, this, &TProtocolChoice::Chosen);
  connect(&FServer, &QComboBox::editTextChanged, this, &TProtocolChoice::ShowPort);
}

void TProtocolChoice::Load(TDeliveryProtocol protocol) {
  const int index = IsKnownProtocol(protocol) ? static_cast<int>(protocol) : -1;
  // Set first, so that a loaded protocol proposes no port.
  FPrevious = index;
  FBox->setCurrentIndex(index);
  // Called directly because Chosen returns early for the index just stored, and does not run at
  // all when the box already showed it.
  ShowPort();
}

void TProtocolChoice::Store(TDeliveryProtocol& protocol) const {
  if (FBox->currentIndex() >= 0) protocol = Protocol();
}

TFieldCheck TProtocolChoice::Check() const {
  const std::string server = FServer.currentText().toStdString();
  const TProtocolCheck check = CheckProtocolServer(
      FBox->currentIndex() < 0 ? static_cast<TDeliveryProtocol>(-1) : Protocol(), server,
      Security());
  if (check == TProtocolCheck::Ok) return {TFieldCheck::TOutcome::Ok, {}, {}};
  return {TFieldCheck::TOutcome::Refused,
          QString::fromStdString(SMTPCheckCaption(TSMTPCheck::Server)),
          QString::fromStdString(ProtocolCheckText(check, server)),
          check == TProtocolCheck::UnknownProtocol ? static_cast<QWidget*>(FBox) : &FServer};
}

void TProtocolChoice::Chosen(int index) {
  if (index == FPrevious) return;
  // Both sides must be real protocols for their ports to be compared: going from no choice (-1) to
  // LMTP leaves the port as it is.
  if (FPrevious >= 0 && index >= 0)
    FPort.setValue(ProtocolPort(static_cast<TDeliveryProtocol>(FPrevious),
                                static_cast<TDeliveryProtocol>(index), Security(), FPort.value()));
  FPrevious = index;
  ShowPort();
}

void TProtocolChoice::ShowPort() {
  // Under SMTP a path in the server box still leaves the port enabled.
  FPort.setEnabled(!(FBox->currentIndex() == static_cast<int>(TDeliveryProtocol::Lmtp) &&
                     IsSocketPath(FServer.currentText().toStdString())));
}

TDeliveryProtocol TProtocolChoice::Protocol() const {
  return static_cast<TDeliveryProtocol>(FBox->currentIndex());
}

// An empty selection has index -1, which must not be cast to a mode, so it counts as None.
TSecurity TProtocolChoice::Security() const {
  return FSecurity.currentIndex() < 0 ? TSecurity::None
                                      : static_cast<TSecurity>(FSecurity.currentIndex());
}

}  // namespace kestrin
