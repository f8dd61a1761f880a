// The keyboard focus on push buttons made visible also on the default button. The style draws
// the default button with the same frame whether or not it holds the focus, so a user who tabs
// to OK cannot tell; a button drawn through this style gets a ring in the highlight colour inside
// its frame while it holds the focus.
//
// ShowButtonFocus(form): every push button of the form, present now, is drawn that way. One
//   style object serves all forms; it belongs to the application.
// Window thread only.
#pragma once

class QWidget;

namespace kestrin {

void ShowButtonFocus(QWidget& form);

}  // namespace kestrin
