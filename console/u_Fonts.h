// The fonts the forms are drawn in: the family asked for where the machine has it, otherwise the
// closest face the system offers, sized so that its average character is no wider than the
// original's. The forms' pixel sizes were laid out for the original face; a wider stand-in at the
// same height would cut their labels off.
// FormFont(family, pixels): the font for a form whose font is family at that character height.
// Window thread only.
#pragma once

#include <QFont>
#include <QString>

namespace kestrin {

QFont FormFont(const QString& family, int pixels);

}  // namespace kestrin
