/*
 * Edits a mailbox's routing in two stages. TRoutingBoxes keeps a working copy of the routing and
 * of the destinations behind one button; the button opens a TfRouting on them, and when that is
 * accepted its Routing() replaces the working copy. Nothing reaches the mailbox until Store.
 * Inside TfRouting the widgets themselves are the state: AddRoute writes a route into a table row,
 * and Routing() reads all rows back for the test, for the check on OK and for the result.
 */
#include "console/u_RoutingBoxes.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/u_AccountLayout.h"
#include "console/u_MessageBox.h"
#include "service/connect/u_AccountChecks.h"

namespace kestrin {

namespace {

// The table's columns.
constexpr int kAddressColumn = 0;
// This column holds a combo box set as a cell widget and has no table item, so it is read with
// cellWidget(), not item().
constexpr int kDestinationColumn = 1;
constexpr int kRewriteColumn = 2;

// Buttons in a QDialog are auto-default from the start, so Enter in a field could press whichever
// comes first, such as Add. Turning that off leaves Enter to the button made default explicitly.
QPushButton* MakeButton(QWidget& parent, const char* name, const QString& caption) {
  auto* button = new QPushButton(caption, &parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAutoDefault(false);
  return button;
}

}  // namespace

// --- The Routing dialog ---------------------------------------------------------------------

TfRouting::TfRouting(QWidget* parent, const TRouting& routing, const TSMTPAccounts& destinations,
                     std::string forward_to)
    : QDialog(parent),
      FDestinations(destinations),
      FForwardTo(std::move(forward_to)),
      cbRouteByRecipient(new QCheckBox(QStringLiteral("&Route by recipient"), this)),
      tblRoutes(new QTableWidget(0, 3, this)),
      eRecipientHeaders(new QLineEdit(this)),
      cbRecipientToCc(new QCheckBox(
          QStringLiteral("Use To and &Cc when none of these headers is there"), this)),
      eRoutingTest(new QPlainTextEdit(this)),
      lblRoutingResult(new QLabel(this)) {
  setObjectName(QStringLiteral("fRouting"));
  setWindowTitle(QStringLiteral("Routing"));
  cbRouteByRecipient->setObjectName(QStringLiteral("cbRouteByRecipient"));
  cbRouteByRecipient->setToolTip(
      QStringLiteral("Each message goes to the destinations its recipients' routes name; what "
                     "matches no route goes to the mailbox's destination."));
  tblRoutes->setObjectName(QStringLiteral("tblRoutes"));
  eRecipientHeaders->setObjectName(QStringLiteral("eRecipientHeaders"));
  cbRecipientToCc->setObjectName(QStringLiteral("cbRecipientToCc"));
  eRoutingTest->setObjectName(QStringLiteral("eRoutingTest"));
  lblRoutingResult->setObjectName(QStringLiteral("lblRoutingResult"));
  tblRoutes->setHorizontalHeaderLabels({QStringLiteral("Address or @domain"),
                                        QStringLiteral("Destination"), QStringLiteral("Rewrite")});
  tblRoutes->horizontalHeader()->setSectionResizeMode(kAddressColumn, QHeaderView::Stretch);
  tblRoutes->verticalHeader()->hide();
  tblRoutes->setSelectionBehavior(QAbstractItemView::SelectRows);
  eRoutingTest->setPlaceholderText(QStringLiteral("Paste a message's headers, or type an address"));
  // Tab moves on to the next control instead of typing a tab character into the pasted text.
  eRoutingTest->setTabChangesFocus(true);
  ShowWholeText(*lblRoutingResult);

  QPushButton* btnAddRoute = MakeButton(*this, "btnAddRoute", QStringLiteral("&Add"));
  QPushButton* btnRemoveRoute = MakeButton(*this, "btnRemoveRoute", QStringLiteral("Re&move"));
  QPushButton* btnRoutingTest = MakeButton(*this, "btnRoutingTest", QStringLiteral("&Test"));
  QPushButton* btnOK = MakeButton(*this, "btnOK", QStringLiteral("OK"));
  QPushButton* btnCancel = MakeButton(*this, "btnCancel", QStringLiteral("Cancel"));
  btnOK->setDefault(true);

  auto* routes = new QLabel(QStringLiteral("R&outes:"), this);
  routes->setBuddy(tblRoutes);
  auto* headers = new QLabel(QStringLiteral("Recipient &headers, in order:"), this);
  headers->setBuddy(eRecipientHeaders);
  auto* test = new QLabel(QStringLiteral("Where would a message &go?"), this);
  test->setBuddy(eRoutingTest);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(cbRouteByRecipient);
  layout->addWidget(routes);
  // The stretch factor gives the table the spare height when the dialog grows.
  layout->addWidget(tblRoutes, 1);
  auto* edit = new QHBoxLayout();
  edit->addWidget(btnAddRoute);
  edit->addWidget(btnRemoveRoute);
  edit->addStretch(1);
  layout->addLayout(edit);
  layout->addWidget(headers);
  layout->addWidget(eRecipientHeaders);
  layout->addWidget(cbRecipientToCc);
  layout->addWidget(test);
  layout->addWidget(eRoutingTest);
  auto* trial = new QHBoxLayout();
  trial->addWidget(btnRoutingTest);
  trial->addWidget(lblRoutingResult, 1);
  layout->addLayout(trial);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  layout->addLayout(buttons);

  cbRouteByRecipient->setChecked(routing.ByRecipient);
  for (const TRoute& route : routing.Routes) AddRoute(route);
  eRecipientHeaders->setText(QString::fromStdString(routing.Headers));
  cbRecipientToCc->setChecked(routing.FromToCc);
  // Appends a row with no address, no destination and no rewrite, then opens its address cell for
  // typing. The new row is the last, so its index is rowCount() - 1.
  connect(btnAddRoute, &QPushButton::clicked, this, [this] {
    AddRoute({});
    tblRoutes->setCurrentCell(tblRoutes->rowCount() - 1, kAddressColumn);
    tblRoutes->editItem(tblRoutes->item(tblRoutes->rowCount() - 1, kAddressColumn));
  });
  connect(btnRemoveRoute, &QPushButton::clicked, this, [this] {
    // The current row is -1 when no cell is current, as in an empty table; then nothing is
    // removed.
    if (tblRoutes->currentRow() >= 0) tblRoutes->removeRow(tblRoutes->currentRow());
  });
  connect(btnRoutingTest, &QPushButton::clicked, this, &TfRouting::ShowTest);
  connect(btnOK, &QPushButton::clicked, this, &TfRouting::Accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  resize(560, 480);
}

// Appends one row for the route. Routing() relies on what is set here: an item in the address and
// rewrite columns and a QComboBox in the destination column, which it uses without a null check. A
// row added in another way must have all three.
void TfRouting::AddRoute(const TRoute& route) {
  const int row = tblRoutes->rowCount();
  tblRoutes->insertRow(row);
  tblRoutes->setItem(row, kAddressColumn,
                     new QTableWidgetItem(QString::fromStdString(route.Address)));
  auto* destination = new QComboBox(tblRoutes);
  for (const TSMTPAccount& account : FDestinations) {
    // The text is for reading; the account key travels as the item's data. Routing() takes the key
    // from there, so two destinations with the same name and address stay distinct.
    destination->addItem(QStringLiteral("%1 (%2)").arg(QString::fromStdString(account.Name),
                                                       QString::fromStdString(account.EMail)),
                         QString::fromStdString(account.Key));
    if (SameAccountKey(account.Key, route.Destination))
      destination->setCurrentIndex(destination->count() - 1);
  }
  // A combo box selects its first item by itself when it is filled. Without this, a newly added
  // row would name the first destination before anyone chose one.
  if (route.Destination.empty()) destination->setCurrentIndex(-1);
  tblRoutes->setCellWidget(row, kDestinationColumn, destination);
  auto* rewrite = new QTableWidgetItem();
  // Replaces the default flags and leaves out ItemIsEditable, so the cell can be ticked but not
  // typed into.
  rewrite->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
  rewrite->setCheckState(route.Rewrite ? Qt::Checked : Qt::Unchecked);
  rewrite->setToolTip(QStringLiteral("The recipient becomes the destination's address"));
  tblRoutes->setItem(row, kRewriteColumn, rewrite);
}

// Builds the routing from the controls as they stand, unfinished rows included. The table's order
// from top to bottom becomes the order of Routes.
TRouting TfRouting::Routing() const {
  TRouting routing;
  routing.ByRecipient = cbRouteByRecipient->isChecked();
  // Trims the ends and reduces each run of white space to one space, so "  X-One   X-Two " is kept
  // as "X-One X-Two".
  routing.Headers = eRecipientHeaders->text().simplified().toStdString();
  routing.FromToCc = cbRecipientToCc->isChecked();
  for (int row = 0; row < tblRoutes->rowCount(); ++row) {
    const auto* destination =
        qobject_cast<QComboBox*>(tblRoutes->cellWidget(row, kDestinationColumn));
    // A row without a chosen destination gives an empty key, which AddRoute shows again as no
    // choice, so the round trip keeps it.
    routing.Routes.push_back({tblRoutes->item(row, kAddressColumn)->text().trimmed().toStdString(),
                              destination->currentIndex() >= 0
                                  ? destination->currentData().toString().toStdString()
                                  : std::string(),
                              tblRoutes->item(row, kRewriteColumn)->checkState() == Qt::Checked});
  }
  return routing;
}

// Routes the pasted text through a temporary mailbox made from the controls, so a table can be
// tried before it is accepted and no stored mailbox is touched.
void TfRouting::ShowTest() {
  TPOP3Account mailbox("");
  mailbox.ForwardTo = FForwardTo;
  mailbox.Routing = Routing();
  // Forced on, so that the table can be tried while "Route by recipient" is still unticked.
  mailbox.Routing.ByRecipient = true;
  // Routes not finished yet route nothing.
  std::erase_if(mailbox.Routing.Routes,
                [](const TRoute& route) { return !IsRouteAddress(route.Address); });
  lblRoutingResult->setText(QString::fromStdString(DeliveriesText(
      RouteHeaderText(eRoutingTest->toPlainText().toStdString(), mailbox, FDestinations))));
}

// Stands between the OK button and QDialog::accept: on a problem it shows the sentence and
// returns, which leaves the dialog open with its contents for correction.
void TfRouting::Accept() {
  const TRoutingProblem problem = CheckRouting(Routing(), FDestinations);
  if (problem.Check == TRoutingCheck::Ok) return accept();
  MessageDlg(this, QString::fromUtf8(kRoutingCaption),
             QString::fromStdString(RoutingCheckText(problem)), QMessageBox::Warning,
             QMessageBox::Ok);
}

// --- The mailbox dialog's row ----------------------------------------------------------------

TRoutingBoxes::TRoutingBoxes(QDialog& dialog, std::function<std::string()> forward_to)
    : FDialog(dialog),
      FForwardTo(std::move(forward_to)),
      btnRouting(MakeButton(dialog, "btnRouting", QStringLiteral("&Who gets what..."))) {
  // This class is no QObject, so the dialog serves as the connection's context: the connection
  // ends with the dialog, not with this object. This object must therefore exist for as long as
  // the button can be clicked.
  QObject::connect(btnRouting, &QPushButton::clicked, &dialog, [this] { OpenRouting(); });
  ShowRouting();
}

// Replaces the whole list. The old entries go first, so the argument must not be FDestinations
// itself, which would be empty by the time it is copied.
void TRoutingBoxes::SetDestinations(const TSMTPAccounts& destinations) {
  while (FDestinations.Count() > 0) FDestinations.Delete(FDestinations.Count() - 1);
  for (const TSMTPAccount& destination : destinations) {
    auto copy = TSMTPAccount::Create(destination.Key);
    copy->Assign(destination);
    FDestinations.Add(std::move(copy));
  }
}

void TRoutingBoxes::Load(const TPOP3Account& mailbox) {
  FRouting = mailbox.Routing;
  ShowRouting();
}

void TRoutingBoxes::Store(TPOP3Account& mailbox) const { mailbox.Routing = FRouting; }

// Must follow each change of FRouting, or the tool tip goes stale. With two routes it reads "2
// route(s)" while routing is on; while it is off, the routes are kept but not counted.
void TRoutingBoxes::ShowRouting() {
  btnRouting->setToolTip(
      FRouting.ByRecipient
          ? QStringLiteral("Routing by recipient: %1 route(s); what matches none goes to this "
                           "destination")
                .arg(FRouting.Routes.size())
          : QStringLiteral("Routing by recipient is off: every message goes to this destination"));
}

// Checks the working copy against the destinations held now, which SetDestinations may have
// replaced since the Routing dialog accepted the table.
TFieldCheck TRoutingBoxes::Check() const {
  const TRoutingProblem problem = CheckRouting(FRouting, FDestinations);
  if (problem.Check == TRoutingCheck::Ok) return {TFieldCheck::TOutcome::Ok, {}, {}};
  return {TFieldCheck::TOutcome::Refused, QString::fromUtf8(kRoutingCaption),
          QString::fromStdString(RoutingCheckText(problem)), btnRouting};
}

void TRoutingBoxes::OpenRouting() {
  // FForwardTo is asked at each opening, so the test uses the destination chosen at that moment.
  // The dialog refers to FDestinations without copying it, so the list must outlive the dialog.
  auto* routing = new TfRouting(&FDialog, FRouting, FDestinations, FForwardTo());
  routing->setAttribute(Qt::WA_DeleteOnClose);
  routing->setWindowModality(Qt::WindowModal);
  // open() returns at once, so the result is fetched in this handler. The dialog can still be read
  // here, because WA_DeleteOnClose defers the deletion to the event loop.
  QObject::connect(routing, &QDialog::accepted, &FDialog, [this, routing] {
    FRouting = routing->Routing();
    ShowRouting();
  });
  routing->open();
}

}  // namespace kestrin
