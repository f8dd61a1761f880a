// Pictures of the window for the documentation: every page of a TfMain and both account dialogs
// rendered to PNG files, as the window shows them now.
//
// SaveScreenshots(window, folder): writes main-destinations.png, main-mailboxes.png,
//   main-service.png, main-activity.png, main-about.png, dialog-eventlog.png (the event log
//   opened from the activity page), dialog-smtp.png and dialog-pop3.png (each account dialog
//   opened on the first row of its list, or for a new account when the list is empty, shown
//   with what its Test found, waited for at most 30 seconds, and cancelled). Returns false, with
//   the reason on standard error, when a file cannot be written. Window thread only; works
//   offscreen.
#pragma once

#include <QString>

namespace kestrin {

class TfMain;

bool SaveScreenshots(TfMain& window, const QString& folder);

}  // namespace kestrin
