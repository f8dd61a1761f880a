// The viewer's window: the topics of one CHM file in a text browser, with Back and Forward.
//
// THelpWindow(chm, file): takes the open file; the window's title follows the topic's title.
// ShowTopic(path): shows the topic at that path inside the file ("/topic.html", a "#anchor"
//   allowed) and records it in the history; false, with nothing changed, when it is not there.
// CurrentTopic(): the path of the topic showing, empty before the first.
// Links inside a topic lead to other topics of the same file; links to other schemes (http,
// mailto) are handed to the desktop. Window thread only.
#pragma once

#include <QTextBrowser>
#include <QWidget>
#include <memory>

#include "platform/helpviewer/chm_file.h"

class QAction;

namespace kestrin::platform {

class THelpBrowser : public QTextBrowser {
  Q_OBJECT
 public:
  THelpBrowser(TChmFile& chm, QWidget* parent);
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  TChmFile& chm_;
};

class THelpWindow : public QWidget {
  Q_OBJECT
 public:
  THelpWindow(std::unique_ptr<TChmFile> chm, const QString& file);
  ~THelpWindow() override;
  bool ShowTopic(const QString& path);
  QString CurrentTopic() const;

 private:
  void OpenLink(const QUrl& link);

  std::unique_ptr<TChmFile> chm_;
  THelpBrowser* browser_;
  QAction* back_;
  QAction* forward_;
};

}  // namespace kestrin::platform
