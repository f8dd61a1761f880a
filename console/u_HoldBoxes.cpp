#include "console/u_HoldBoxes.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

#include "console/u_AccountLayout.h"
#include "service/connect/u_AccountChecks.h"

namespace kestrin {

THoldBoxes::THoldBoxes(QDialog& dialog)
    : lblHoldRefused(new QLabel(QStringLiteral("&Messages refused for good:"), &dialog)),
      cHoldRefused(new QComboBox(&dialog)),
      eNoticeAddress(new QLineEdit(&dialog)) {
  lblHoldRefused->setObjectName(QStringLiteral("lblHoldRefused"));
  cHoldRefused->setObjectName(QStringLiteral("cHoldRefused"));
  eNoticeAddress->setObjectName(QStringLiteral("eNoticeAddress"));
  // In the order of HoldRefused's values.
  cHoldRefused->addItems({QStringLiteral("Keep trying"), QStringLiteral("Hold and notify")});
  cHoldRefused->setToolTip(
      QStringLiteral("A message the destination refuses for good, or one larger than the "
                     "largest message allowed: tried again at every pass, or left on the "
                     "server and not tried again, with one notice to the notice address."));
  lblHoldRefused->setBuddy(cHoldRefused);
  eNoticeAddress->setAccessibleName(QStringLiteral("Notice address"));
  eNoticeAddress->setPlaceholderText(QStringLiteral("notice to the destination's address"));
  eNoticeAddress->setToolTip(
      QStringLiteral("Where the notice of a held message goes: one e-mail address, or empty for "
                     "the destination's own address."));
  eNoticeAddress->setEnabled(false);
  QObject::connect(cHoldRefused, &QComboBox::currentIndexChanged, eNoticeAddress,
                   [this](int index) { eNoticeAddress->setEnabled(index == 1); });
}

void THoldBoxes::AddRow(TAccountLayout& layout, QWidget* after) {
  // The choice keeps its width; the address box takes the rest of the row, whose width stays
  // what the dialog's other rows take (a label between them would widen it).
  auto* holder = new QWidget(cHoldRefused->parentWidget());
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(cHoldRefused);
  row->addWidget(eNoticeAddress, 1);
  layout.AddRow(lblHoldRefused, {holder});
  QWidget::setTabOrder(after, cHoldRefused);
  QWidget::setTabOrder(cHoldRefused, eNoticeAddress);
}

void THoldBoxes::Load(const TPOP3Account& mailbox) {
  cHoldRefused->setCurrentIndex(mailbox.HoldRefused ? 1 : 0);
  eNoticeAddress->setText(QString::fromStdString(mailbox.NoticeAddress));
}

void THoldBoxes::Store(TPOP3Account& mailbox) const {
  mailbox.HoldRefused = cHoldRefused->currentIndex() == 1;
  mailbox.NoticeAddress = eNoticeAddress->text().trimmed().toStdString();
}

TFieldCheck THoldBoxes::Check() const {
  if (NoticeAddressAcceptable(eNoticeAddress->text().trimmed().toStdString()))
    return {TFieldCheck::TOutcome::Ok, {}, {}};
  return {TFieldCheck::TOutcome::Refused, QString::fromUtf8(kNoticeAddressCaption),
          QString::fromUtf8(kNoticeAddressText), eNoticeAddress};
}

}  // namespace kestrin
