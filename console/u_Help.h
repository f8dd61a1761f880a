// Help topics: the topic of each help context and the way a topic is opened.
//
// HelpTopicName(context): "configuration_destination" (1) ... "pop3_account" (7); empty for any
//   other number.
// SetApplicationHelpFile(name) / ApplicationHelpFile(): the program's help file, set once at start.
// HelpFileName(program folder): "<folder>/kestrinENU.chm", the help file beside the program.
// HelpTopicAddress(context): "<help file>::/<topic>.html", the address the viewer is given.
// ShowHelpTopic(context): hands that address to the help viewer (hh); without a viewer nothing
//   happens. Never reports a failure.
// Window thread only.
#pragma once

#include <QString>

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
void ShowHelpTopic(int context);

}  // namespace kestrin
