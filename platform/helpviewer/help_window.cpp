#include "platform/helpviewer/help_window.h"

#include <QAction>
#include <QDesktopServices>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

namespace kestrin::platform {

namespace {
// Topics are addressed as chm:/path inside the file, so that relative links resolve.
constexpr char kScheme[] = "chm";

QUrl TopicUrl(const QString& path) {
  QUrl url;
  url.setScheme(kScheme);
  const qsizetype hash = path.indexOf('#');
  url.setPath(hash < 0 ? path : path.left(hash));
  if (hash >= 0) url.setFragment(path.mid(hash + 1));
  return url;
}
}  // namespace

THelpBrowser::THelpBrowser(TChmFile& chm, QWidget* parent) : QTextBrowser(parent), chm_(chm) {
  // Links are followed by the window, which knows which of them stay inside the file.
  setOpenLinks(false);
}

QVariant THelpBrowser::loadResource(int type, const QUrl& name) {
  if (name.scheme() != kScheme) return QTextBrowser::loadResource(type, name);
  std::optional<QByteArray> data = chm_.Read(name.path().toStdString());
  if (!data) return {};
  return *data;
}

THelpWindow::THelpWindow(std::unique_ptr<TChmFile> chm, const QString& file)
    : chm_(std::move(chm)), browser_(new THelpBrowser(*chm_, this)) {
  setObjectName("HelpViewer");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(file);
  resize(640, 480);
  auto* toolbar = new QToolBar(this);
  back_ = toolbar->addAction(style()->standardIcon(QStyle::SP_ArrowBack), "&Back");
  forward_ = toolbar->addAction(style()->standardIcon(QStyle::SP_ArrowForward), "&Forward");
  back_->setObjectName("actBack");
  forward_->setObjectName("actForward");
  back_->setShortcut(QKeySequence::Back);
  forward_->setShortcut(QKeySequence::Forward);
  back_->setEnabled(false);
  forward_->setEnabled(false);
  browser_->setObjectName("browser");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(toolbar);
  layout->addWidget(browser_);
  connect(back_, &QAction::triggered, browser_, &QTextBrowser::backward);
  connect(forward_, &QAction::triggered, browser_, &QTextBrowser::forward);
  connect(browser_, &QTextBrowser::backwardAvailable, back_, &QAction::setEnabled);
  connect(browser_, &QTextBrowser::forwardAvailable, forward_, &QAction::setEnabled);
  connect(browser_, &QTextBrowser::anchorClicked, this, &THelpWindow::OpenLink);
  connect(browser_, &QTextBrowser::sourceChanged, this, [this] {
    const QString title = browser_->documentTitle();
    if (!title.isEmpty()) setWindowTitle(title);
  });
}

THelpWindow::~THelpWindow() = default;

bool THelpWindow::ShowTopic(const QString& path) {
  const QUrl url = TopicUrl(path.startsWith('/') ? path : '/' + path);
  if (!chm_->Read(url.path().toStdString())) return false;
  browser_->setSource(url, QTextDocument::HtmlResource);
  return true;
}

QString THelpWindow::CurrentTopic() const {
  const QUrl source = browser_->source();
  if (source.isEmpty()) return {};
  return source.hasFragment() ? source.path() + '#' + source.fragment() : source.path();
}

void THelpWindow::OpenLink(const QUrl& link) {
  const QUrl target = browser_->source().resolved(link);
  if (target.scheme() == kScheme) {
    if (target.path() == browser_->source().path() && target.hasFragment()) {
      browser_->scrollToAnchor(target.fragment());
      return;
    }
    ShowTopic(target.hasFragment() ? target.path() + '#' + target.fragment() : target.path());
  } else {
    QDesktopServices::openUrl(target);
  }
}

}  // namespace kestrin::platform
