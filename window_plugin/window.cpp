/*
 * Keeps an embedded web window on its home origin and gives it system printing. ApplicationPage
 * checks each navigation with same_origin: it sends other top-level http/https addresses to the
 * default browser and refuses everything else. ApplicationView trims the context menu and defers
 * printing. TitleBarBridge forwards the page's theme request to the shell. Every class holds a
 * reference to the shell's args and reports through log, which stays silent when no log callback
 * is set.
 */
#include "window_plugin/window.hpp"

#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QPrintDialog>
#include <QPrinter>
#include <QTimer>

namespace window_plugin::window {

void log(const ts_window_args& args, int level, const QString& message) {
  if (args.log != nullptr) args.log(args.context, level, message.toUtf8().constData());
}

TitleBarBridge::TitleBarBridge(const ts_window_args& args, QObject* parent) : QObject(parent), args_(args) {}

bool TitleBarBridge::set_titlebar_theme(bool dark) {
  // Returns false both when the shell gives no callback and when its callback returns zero.
  return args_.set_titlebar_theme != nullptr && args_.set_titlebar_theme(args_.context, dark ? 1 : 0) != 0;
}

bool same_origin(const QUrl& url, const QUrl& home) {
  if (url.scheme() == QStringLiteral("blob")) return same_origin(QUrl(url.path()), home);
  return url.scheme() == home.scheme() && url.host() == home.host() &&
         url.port(url.scheme() == QStringLiteral("https") ? 443 : 80) ==
             home.port(home.scheme() == QStringLiteral("https") ? 443 : 80);
}

ApplicationPage::ApplicationPage(QWebEngineProfile* profile, const QUrl& home, const ts_window_args& args,
                                 QObject* parent)
    : QWebEnginePage(profile, parent), home_(home), args_(args) {}

bool ApplicationPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) {
  if (same_origin(url, home_)) return true;
  // Only the origin reaches the log: the rest of an address may carry anything.
  const QString origin = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                                      QUrl::RemoveUserInfo).toString();
  const bool web = url.scheme() == QStringLiteral("http") || url.scheme() == QStringLiteral("https");
  // Subframe loads and non-web schemes never reach the browser; they fall through to the refusal
  // below.
  if (web && main_frame) {
    log(args_, TS_WINDOW_LOG_INFO, QStringLiteral("Başka bir site varsayılan tarayıcıda açılıyor: %1").arg(origin));
    if (!QDesktopServices::openUrl(url)) {
      log(args_, TS_WINDOW_LOG_WARNING, QStringLiteral("Varsayılan tarayıcı açılamadı."));
    }
    // Refused even when the browser opened, so the window keeps its current page.
    return false;
  }
  log(args_, TS_WINDOW_LOG_WARNING,
      QStringLiteral("Pencere bu adrese gitmedi: %1").arg(web ? origin : url.scheme() + QStringLiteral(":")));
  return false;
}

QWebEnginePage* ApplicationPage::createWindow(WebWindowType) {
  log(args_, TS_WINDOW_LOG_WARNING, QStringLiteral("Sayfanın açmak istediği yeni pencere açılmadı."));
  // A null page tells the engine to drop the new window.
  return nullptr;
}

ApplicationView::ApplicationView(const ts_window_args& args) : args_(args) {
  // The print dialog runs its own event loop, which must not start inside the engine's signal.
  connect(this, &QWebEngineView::printRequested, this,
          [this] { QTimer::singleShot(0, this, [this] { print_with_dialog(); }); });
}

void ApplicationView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu();
  for (const auto action : {QWebEnginePage::ViewSource, QWebEnginePage::InspectElement,
                            QWebEnginePage::OpenLinkInNewWindow, QWebEnginePage::OpenLinkInNewTab,
                            QWebEnginePage::OpenLinkInNewBackgroundTab, QWebEnginePage::SavePage}) {
    menu->removeAction(page()->action(action));
  }
  // popup returns at once, so the menu frees itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose, true);
  menu->popup(event->globalPos());
}

void ApplicationView::print_with_dialog() {
  // On the heap because print() finishes asynchronously; the printer is freed on cancel or in the
  // printFinished handler.
  auto* printer = new QPrinter(QPrinter::HighResolution);
  QPrintDialog dialog(printer, this);
  dialog.setWindowTitle(QStringLiteral("Yazdır"));
  if (dialog.exec() != QDialog::Accepted) {
    delete printer;
    return;
  }
  connect(
      this, &QWebEngineView::printFinished, this,
      [this, printer](bool success) {
        delete printer;
        if (!success) log(args_, TS_WINDOW_LOG_WARNING, QStringLiteral("Sayfa yazdırılamadı."));
      },
      Qt::SingleShotConnection);
  print(printer);
}

}  // namespace window_plugin::window
