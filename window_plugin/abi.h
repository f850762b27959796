/* The one entry point between the shell and the window plugin. Plain C, so that the shell never
   includes or links the toolkit; the struct carries its version, so a plugin of another build is
   refused instead of misread. */
#ifndef TS_WINDOW_PLUGIN_ABI_H
#define TS_WINDOW_PLUGIN_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TS_WINDOW_ABI_VERSION 1
#define TS_WINDOW_ENTRY_NAME "ts_window_run"

/* What ts_window_run returns once it has run. */
enum {
  TS_WINDOW_CLOSED = 0,        /* the window was shown and the user closed it */
  TS_WINDOW_NO_DISPLAY = 1,    /* no display to show a window on; error says which */
  TS_WINDOW_BAD_ARGUMENTS = 2, /* arguments of another version, or one missing */
  TS_WINDOW_FAILED = 3         /* the toolkit failed; error holds the cause */
};

/* Levels of the log callback, those of the shell's log. */
enum { TS_WINDOW_LOG_INFO = 20, TS_WINDOW_LOG_WARNING = 30, TS_WINDOW_LOG_ERROR = 40 };

typedef struct ts_window_args {
  uint32_t abi_version; /* TS_WINDOW_ABI_VERSION */
  const char* url;      /* carries the launch token: never logged */
  const char* title;
  const char* storage_path; /* the engine's profile; UTF-8 */
  int32_t width;
  int32_t height;
  int32_t min_width;
  int32_t min_height;
  int32_t text_select;
  int32_t allow_downloads;
  int32_t private_mode; /* nonzero: nothing of the profile is kept on disk */

  void* context; /* passed back to every callback */
  /* The page's call of set_titlebar_theme(dark); the answer goes back to the page. */
  int32_t (*set_titlebar_theme)(void* context, int32_t dark);
  /* Once the window exists: its native handle (HWND on Windows, the X window elsewhere). */
  void (*shown)(void* context, uint64_t native_handle);
  /* A Turkish line for the shell's log. */
  void (*log)(void* context, int32_t level, const char* message);

  char* error; /* filled with a NUL-terminated cause when the result is not TS_WINDOW_CLOSED */
  size_t error_size;
} ts_window_args;

/* Shows the window and returns when it has been closed. Called with NULL, returns the
   TS_WINDOW_ABI_VERSION the plugin was built with and does nothing else. */
typedef int32_t (*ts_window_run_fn)(const ts_window_args* args);

#ifdef __cplusplus
}
#endif

#endif
