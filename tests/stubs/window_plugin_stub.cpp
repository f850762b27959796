// Stands in for the window plugin where the real one cannot be driven: it speaks the same C entry,
// and TS_STUB_PENCERE says what it does when called.
//   kapandi   returns at once as if the window had been closed
//   ekran-yok reports that no display can be reached
//   hata      reports a failure of the toolkit
//   kopru     reports the window shown (handle 77), calls the bridge with dark = 1, logs the answer,
//             then returns as closed
//   surum     answers another version of the entry
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "window_plugin/abi.h"

namespace {

std::string mode() {
  const char* value = std::getenv("TS_STUB_PENCERE");
  return value == nullptr ? "" : value;
}

void fill(const ts_window_args* args, const char* text) { std::snprintf(args->error, args->error_size, "%s", text); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t ts_window_run(const ts_window_args* args) {
  if (args == nullptr) return mode() == "surum" ? TS_WINDOW_ABI_VERSION + 1 : TS_WINDOW_ABI_VERSION;
  if (mode() == "ekran-yok") {
    fill(args, "ekran yok (DISPLAY ve WAYLAND_DISPLAY tanımlı değil)");
    return TS_WINDOW_NO_DISPLAY;
  }
  if (mode() == "hata") {
    fill(args, "motor başlamadı");
    return TS_WINDOW_FAILED;
  }
  if (mode() == "kopru") {
    args->shown(args->context, 77);
    const int32_t answer = args->set_titlebar_theme(args->context, 1);
    const std::string line = "cevap=" + std::to_string(answer) + " url=" + args->url + " baslik=" + args->title +
                             " boyut=" + std::to_string(args->width) + "x" + std::to_string(args->height) +
                             " en-az=" + std::to_string(args->min_width) + "x" + std::to_string(args->min_height) +
                             " indirme=" + std::to_string(args->allow_downloads) +
                             " gizli=" + std::to_string(args->private_mode) + " secilebilir=" +
                             std::to_string(args->text_select) + " profil=" + args->storage_path;
    args->log(args->context, TS_WINDOW_LOG_INFO, line.c_str());
  }
  return TS_WINDOW_CLOSED;
}
