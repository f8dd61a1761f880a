/*
 * Builds an account dialog's layout in steps: the constructor prepares an empty form, AddRow fills
 * it and notes which rows belong to OAuth 2.0, and Finish hangs the form in the dialog. Finish
 * comes last, since it also sets the first visibility of the noted rows. From then on a change of
 * the authentication box shows or hides those rows, the fixed-size layout resizes the dialog, and
 * the event filter answers that resize by moving the dialog back onto its screen.
 */
#include "console/u_AccountLayout.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "common/u_Accounts.h"

namespace kestrin {

namespace {

// How wide the fields are at least, in average characters of the font: a server name, an
// address or a URL shows whole at that width.
constexpr int kFieldChars = 34;

}  // namespace

// The size limits are lifted so that a fixed size given earlier cannot clip the text. The vertical
// policy Minimum makes the height hint a floor, so wrapped lines are not squeezed.
void ShowWholeText(QLabel& label) {
  label.setWordWrap(true);
  label.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label.setMinimumSize(0, 0);
  label.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  label.setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

TAccountLayout::TAccountLayout(QDialog& dialog, QComboBox& authentication)
    : QObject(&dialog), FDialog(dialog), FAuthentication(authentication), FForm(new QFormLayout) {
  // Set before any row is added, because AddRow measures its minimum widths in the field's font.
  dialog.setFont(QApplication::font());
  FForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  FForm->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  connect(&FAuthentication, &QComboBox::currentIndexChanged, this, &TAccountLayout::ShowOAuthRows);
  dialog.installEventFilter(this);
}

// Resizes before the dialog is shown are ignored. The event is only watched: the base class
// returns false, so the dialog still gets it.
bool TAccountLayout::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &FDialog && event->type() == QEvent::Resize && FDialog.isVisible()) KeepOnScreen();
  return QObject::eventFilter(watched, event);
}

void TAccountLayout::KeepOnScreen() {
  const QScreen* screen = FDialog.screen();
  if (!screen) return;
  const QRect room = screen->availableGeometry();
  const QRect frame = FDialog.frameGeometry();
  if (frame.bottom() <= room.bottom()) return;
  const int top = std::max(room.top(), frame.top() - (frame.bottom() - room.bottom()));
  // Example: with a room from 0 to 1039 and a frame from 500 to 1139, the overhang is 100, top
  // becomes 400 and the dialog moves up by 100.
  FDialog.move(FDialog.x(), FDialog.y() + top - frame.top());
}

// `fields` must hold at least one widget: the first one decides how the row stretches.
void TAccountLayout::AddRow(QLabel* label, std::initializer_list<QWidget*> fields, bool oauth) {
  auto* row = new QHBoxLayout;
  bool first = true;
  // A button keeps its own width; a box stretches over the field column.
  const bool stretches = !qobject_cast<QPushButton*>(*fields.begin());
  for (QWidget* field : fields) {
    // The fixed places of the .ui files no longer bound them.
    field->setMinimumSize(0, 0);
    field->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (first && stretches)
      field->setMinimumWidth(field->fontMetrics().averageCharWidth() * kFieldChars);
    row->addWidget(field, first && stretches ? 1 : 0);
    first = false;
  }
  if (!stretches) row->addStretch(1);
  if (label) label->setMinimumSize(0, 0);
  // A row without a label stands in the field column all the same.
  if (label)
    FForm->addRow(label, row);
  else
    FForm->addRow(QString(), row);
  // Rows are only ever appended, so the index noted here stays valid.
  if (oauth) FOAuthRows.push_back(FForm->rowCount() - 1);
}

QWidget* TAccountLayout::Held(std::initializer_list<QWidget*> widgets) {
  auto* holder = new QWidget(&FDialog);
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  bool first = true;
  for (QWidget* widget : widgets) {
    layout->addWidget(widget, first ? 1 : 0);
    first = false;
  }
  return holder;
}

void TAccountLayout::Finish(QLabel& result, QPushButton& test,
                            std::initializer_list<QPushButton*> buttons) {
  ShowWholeText(result);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addWidget(&test);
  buttonRow->addStretch(1);
  for (QPushButton* button : buttons) buttonRow->addWidget(button);
  auto* whole = new QVBoxLayout(&FDialog);
  whole->addLayout(FForm);
  whole->addWidget(&result);
  whole->addLayout(buttonRow);
  whole->setSizeConstraint(QLayout::SetFixedSize);
  // The signal comes only when the choice changes, so the state at opening is applied here.
  ShowOAuthRows();
}

// Relies on the box listing its items in the order of TAuthentication's values.
void TAccountLayout::ShowOAuthRows() {
  const bool oauth = FAuthentication.currentIndex() == static_cast<int>(TAuthentication::OAuth2);
  for (const int row : FOAuthRows) FForm->setRowVisible(row, oauth);
}

}  // namespace kestrin
