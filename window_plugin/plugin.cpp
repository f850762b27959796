// The Qt WebEngine window, behind the C entry point of abi.h.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "window_plugin/abi.h"
#include "window_plugin/display.hpp"
#include "window_plugin/window.hpp"

namespace window_plugin::plugin {
namespace {

// Names the on-disk profile that is used when private mode is off.
constexpr const char* PROFILE_NAME = "tirvan-vezav";
constexpr const char* BRIDGE_NAME = "titleBar";

// Truncates to error_size - 1 bytes and always ends with NUL: a 20-byte text into an 8-byte buffer
// keeps 7 bytes. A null buffer or zero size is left untouched.
void set_error(const ts_window_args& args, const std::string& text) {
  if (args.error == nullptr || args.error_size == 0) return;
  const size_t length = std::min(text.size(), args.error_size - 1);
  std::memcpy(args.error, text.data(), length);
  args.error[length] = '\0';
}

// Qt's channel script, as Qt ships it; a page from http:// cannot load it from qrc: itself.
QWebEngineScript channel_script() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  // The throw reaches ts_window_run, which turns it into TS_WINDOW_FAILED with this text as the
  // error.
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("qwebchannel.js Qt kaynaklarında bulunamadı");
  QWebEngineScript script;
  script.setName(QStringLiteral("qwebchannel"));
  script.setSourceCode(QString::fromUtf8(file.readAll()));
  // Injected at document creation in the main world, the same world the channel is set on, so
  // QWebChannel exists before the page's own scripts run.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

// Text selection is the page's default; a window that must not offer it says so in a style sheet.
QWebEngineScript no_selection_script() {
  QWebEngineScript script;
  script.setName(QStringLiteral("secim-yok"));
  script.setSourceCode(QStringLiteral(
      "document.addEventListener('DOMContentLoaded', () => {"
      " const style = document.createElement('style');"
      " style.textContent = '* { user-select: none; }';"
      " document.head.appendChild(style); });"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The application world keeps this script apart from the page's globals; it also runs in
  // sub-frames.
  script.setWorldId(QWebEngineScript::ApplicationWorld);
  script.setRunsOnSubFrames(true);
  return script;
}

void configure_profile(QWebEngineProfile& profile, const ts_window_args& args) {
  // In private mode no storage or cache path is set on the profile; the settings below apply in
  // both modes.
  if (!args.private_mode) {
    const QString storage = QString::fromUtf8(args.storage_path);
    profile.setPersistentStoragePath(storage);
    profile.setCachePath(QDir(storage).filePath(QStringLiteral("onbellek")));
    profile.setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  }
  profile.settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  profile.settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  profile.settings()->setAttribute(QWebEngineSettings::PluginsEnabled, false);
}

// The user picks where a download goes; the Downloads folder is offered first.
void handle_downloads(QWebEngineProfile& profile, QWidget* window, const ts_window_args& args) {
  // The window is the connection context, so the handler goes away with it. args is captured by
  // reference and stays valid while run() is on the stack.
  QObject::connect(&profile, &QWebEngineProfile::downloadRequested, window,
                   [window, &args](QWebEngineDownloadRequest* download) {
                     if (!args.allow_downloads) {
                       download->cancel();
                       return;
                     }
                     const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
                     // The dialog opens on the Downloads folder with the page's suggested name;
                     // cancelling the dialog cancels the download.
                     const QString chosen = QFileDialog::getSaveFileName(
                         window, QStringLiteral("Dosyayı kaydet"), QDir(folder).filePath(download->downloadFileName()));
                     if (chosen.isEmpty()) {
                       download->cancel();
                       return;
                     }
                     const QFileInfo target(chosen);
                     // The request takes folder and file name separately, so the chosen path is
                     // split.
                     download->setDownloadDirectory(target.absolutePath());
                     download->setDownloadFileName(target.fileName());
                     QObject::connect(download, &QWebEngineDownloadRequest::isFinishedChanged, window,
                                      [download, &args] {
                                        if (download->state() == QWebEngineDownloadRequest::DownloadCompleted) {
                                          window::log(args, TS_WINDOW_LOG_INFO, QStringLiteral("İndirme kaydedildi."));
                                        } else if (download->state() ==
                                                   QWebEngineDownloadRequest::DownloadInterrupted) {
                                          window::log(args, TS_WINDOW_LOG_WARNING,
                                                      QStringLiteral("İndirme yarıda kaldı: %1")
                                                          .arg(download->interruptReasonString()));
                                        }
                                      });
                     // Accepted only after its target is set.
                     download->accept();
                   });
}

int32_t run(const ts_window_args& args) {
  std::string reason;
  // Checked before QApplication exists, since Qt would abort without a display.
  const auto platform = display::choose_platform(reason);
  if (!platform) {
    set_error(args, reason);
    return TS_WINDOW_NO_DISPLAY;
  }

  // Qt reads only what is given here: nothing from the program's own command line can reach the
  // engine (no --webEngineArgs, no remote debugging).
  std::vector<std::string> arguments{"tirvan-vezav", "-platform", *platform, "--webEngineArgs"};
  std::vector<char*> argv;
  // argv points into arguments, which outlives the QApplication as Qt requires of argc and argv.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());

  // The engine's report of its graphics set-up is for Qt's developers, not for the user's terminal.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  // Qt WebEngine needs shared OpenGL contexts set before the QApplication is constructed.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv.data());
  QApplication::setApplicationName(QStringLiteral("tirvan-vezav"));

  const QUrl home(QString::fromUtf8(args.url));
  // Private mode uses a default-constructed profile with nothing kept on disk; otherwise a named
  // profile is used.
  auto profile = args.private_mode ? std::make_unique<QWebEngineProfile>()
                                   : std::make_unique<QWebEngineProfile>(QString::fromLatin1(PROFILE_NAME));
  configure_profile(*profile, args);
  {
    window::ApplicationView view(args);
    view.setWindowTitle(QString::fromUtf8(args.title));
    view.resize(args.width, args.height);
    view.setMinimumSize(args.min_width, args.min_height);

    // Parented to the view, so the view deletes it; the channel belongs to the page and the bridge
    // to the channel.
    auto* page = new window::ApplicationPage(profile.get(), home, args, &view);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QString::fromLatin1(BRIDGE_NAME), new window::TitleBarBridge(args, channel));
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    // Scripts are inserted before load(), so the first document already gets them.
    page->scripts().insert(channel_script());
    if (!args.text_select) page->scripts().insert(no_selection_script());
    view.setPage(page);
    handle_downloads(*profile, &view, args);

    page->load(home);
    view.show();
    // The native handle is available only after show().
    if (args.shown != nullptr) args.shown(args.context, static_cast<uint64_t>(view.winId()));
    QApplication::exec();
    // The page goes with the view, before its profile.
  }
  // The profile is dropped while the QApplication still exists.
  profile.reset();
  return TS_WINDOW_CLOSED;
}

}  // namespace
}  // namespace window_plugin::plugin

extern "C" __attribute__((visibility("default"))) int32_t ts_window_run(const ts_window_args* args) {
  // A null pointer is the version probe and touches nothing.
  if (args == nullptr) return TS_WINDOW_ABI_VERSION;
  // No error text is written for bad arguments; only the code tells the shell.
  if (args->abi_version != TS_WINDOW_ABI_VERSION || args->url == nullptr || args->title == nullptr ||
      args->storage_path == nullptr) {
    return TS_WINDOW_BAD_ARGUMENTS;
  }
  // No C++ exception crosses the C boundary: each becomes TS_WINDOW_FAILED with its text in error.
  try {
    return window_plugin::plugin::run(*args);
  } catch (const std::exception& error) {
    window_plugin::plugin::set_error(*args, error.what());
  } catch (...) {
    window_plugin::plugin::set_error(*args, "bilinmeyen hata");
  }
  return TS_WINDOW_FAILED;
}
