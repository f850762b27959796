#pragma once
#include <QObject>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "window_plugin/abi.h"

namespace window_plugin::window {

// A Turkish line into the shell's log.
void log(const ts_window_args& args, int level, const QString& message);

// The object the page finds on the channel as "titleBar"; each call goes to the shell.
class TitleBarBridge : public QObject {
  Q_OBJECT

 public:
  TitleBarBridge(const ts_window_args& args, QObject* parent);
  Q_INVOKABLE bool set_titlebar_theme(bool dark);

 private:
  const ts_window_args& args_;
};

// Keeps the window on the application's own origin: other web addresses open in the default
// browser, anything else is refused, and no page gets a second window.
class ApplicationPage : public QWebEnginePage {
 public:
  ApplicationPage(QWebEngineProfile* profile, const QUrl& home, const ts_window_args& args, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  QUrl home_;
  const ts_window_args& args_;
};

// Same origin: scheme, host and port; a blob: address by the origin it was made in.
bool same_origin(const QUrl& url, const QUrl& home);

// The context menu without page source, inspection or new windows; printing through the system's
// print dialog.
class ApplicationView : public QWebEngineView {
 public:
  ApplicationView(const ts_window_args& args);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void print_with_dialog();
  const ts_window_args& args_;
};

}  // namespace window_plugin::window
