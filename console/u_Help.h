// Help topics: the topic of each help context and the way a topic is opened.
//
// HelpTopicName(context): "configuration_destination" (1) ... "pop3_account" (7); empty for any
//   other number.
// SetApplicationHelpFile(name) / ApplicationHelpFile(): the program's help file, set once at start.
// HelpFileName(program folder): "<folder>/kestrinENU.chm", the help file beside the program.
// HelpTopicAddress(context): "<help file>::/<topic>.html", the address the viewer is given.
// ShowHelpTopic(context): hands that address to the help viewer (hh). When the registered viewer
//   was refused (HtmlHelpRefusal) a box says that help is unavailable and why
//   (HelpUnavailableText); without the viewer installed beside the program a box says so. At every
//   request the viewer window is placed beside the window that asked (HelpViewerGeometry), clear of
//   its OK, Cancel, Apply and Test; the account dialogs are modal to the main window only, so the
//   viewer stays usable while one is open.
// HelpUnavailableText(refusal): "Help is unavailable: <refusal>." and the rule the engine's file
//   must meet.
// HelpViewerGeometry(caller, keep_clear, wanted, screen): the viewer's place: right of the
//   caller's frame, else left of it; where neither side has room for the wanted width, narrowed
//   to the wider side's room when that is at least 360 pixels, otherwise over the caller from the
//   screen's edge up to keep_clear (the caller's buttons), never over them; top with the
//   caller's; its size at most the screen's available size, and the whole of it on the screen.
// Window thread only.
#pragma once

#include <QRect>
#include <QString>
#include <string>

namespace kestrin {

inline constexpr int kHelpDestinations = 1;
inline constexpr int kHelpMailboxes = 2;
inline constexpr int kHelpActivity = 3;
inline constexpr int kHelpService = 4;
inline constexpr int kHelpAbout = 5;
inline constexpr int kHelpSMTPAccount = 6;
inline constexpr int kHelpPOP3Account = 7;

QString HelpTopicName(int context);
void SetApplicationHelpFile(const QString& name);
const QString& ApplicationHelpFile();
QString HelpFileName(const QString& program_folder);
QString HelpTopicAddress(int context);
QString HelpUnavailableText(const std::string& refusal);
void ShowHelpTopic(int context);
QRect HelpViewerGeometry(const QRect& caller, const QRect& keep_clear, const QSize& wanted,
                         const QRect& screen);

}  // namespace kestrin
