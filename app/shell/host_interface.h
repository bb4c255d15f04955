/* The C interface between the Windows host program and the application module. The host is
 * plain Win32 without Qt: it loads the module at run time and finds these functions by name,
 * so any module (or a test engine) that exports them can be hosted. Texts are UTF-8. */
#ifndef TAVREN_HOST_INTERFACE_H
#define TAVREN_HOST_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define TAVREN_HOST_API __declspec(dllexport)
#else
#define TAVREN_HOST_API __attribute__((visibility("default")))
#endif

typedef struct TavrenEngine TavrenEngine;
typedef struct TavrenViewController TavrenViewController;
typedef struct TavrenView TavrenView;
typedef struct TavrenPluginRegistrar TavrenPluginRegistrar;

/* What the engine is built from: the project's paths and the entry's arguments. */
typedef struct TavrenEngineProject {
    const char *assets_path;
    const char *icu_data_path;
    const char *aot_library_path;
    const char *entry_point; /* empty: the module's default entry */
    int entry_argc;
    const char *const *entry_argv;
} TavrenEngineProject;

/* Window handles and message parameters travel as integers so the header needs no windows.h. */
typedef intptr_t TavrenWindowHandle;

/* Null when the engine cannot be created. */
typedef TavrenEngine *(*TavrenEngineCreateFn)(const TavrenEngineProject *project);
/* Takes the engine over (also on failure) and starts the module's entry; null on failure. */
typedef TavrenViewController *(*TavrenViewControllerCreateFn)(int width, int height, TavrenEngine *engine);
typedef TavrenEngine *(*TavrenViewControllerGetEngineFn)(TavrenViewController *controller);
typedef TavrenView *(*TavrenViewControllerGetViewFn)(TavrenViewController *controller);
typedef TavrenWindowHandle (*TavrenViewGetWindowFn)(TavrenView *view);
typedef TavrenPluginRegistrar *(*TavrenEngineGetRegistrarFn)(TavrenEngine *engine, const char *plugin_name);
/* Non-zero when the engine handled the message; *result then holds the message result. */
typedef int (*TavrenViewControllerHandleMessageFn)(TavrenViewController *controller,
                                                   TavrenWindowHandle window, unsigned int message,
                                                   uintptr_t wparam, intptr_t lparam, intptr_t *result);
typedef void (*TavrenEngineReloadFontsFn)(TavrenEngine *engine);
typedef unsigned int (*TavrenGetDpiForMonitorFn)(intptr_t monitor);
typedef void (*TavrenResyncOutputStreamsFn)(void);
/* Shuts the engine down with it. */
typedef void (*TavrenViewControllerDestroyFn)(TavrenViewController *controller);
/* A native plug-in's registration entry. */
typedef void (*TavrenPluginRegisterFn)(TavrenPluginRegistrar *registrar);

/* What the host does for the module: its top-level window, which the module's window facility
 * acts on, and the end of the process (the host runs the message loop, so the module cannot end
 * it by itself). Sizes are logical pixels (96 dots per inch); the host scales them to the window's
 * monitor. Every function takes `context` first and stays valid for the engine's life. */
typedef struct TavrenHostServices {
    unsigned int size; /* sizeof(TavrenHostServices) as the host knows it */
    void *context;
    /* While on, the close button only reports a close message to the engine; the window stays. */
    void (*set_prevent_close)(void *context, int prevent);
    /* 1: show (restored) and bring to the front; 0: hide (as into the tray). */
    void (*show_window)(void *context, int show);
    void (*focus_window)(void *context);
    int (*is_window_visible)(void *context);
    void (*set_window_size)(void *context, int width, int height);
    void (*set_minimum_size)(void *context, int width, int height);
    void (*center_window)(void *context);
    /* Ends the message loop; the host then shuts the engine down and ends with `code`. */
    void (*exit_process)(void *context, int code);
} TavrenHostServices;

/* Called once after the engine was created and before its view controller. */
typedef void (*TavrenEngineSetHostFn)(TavrenEngine *engine, const TavrenHostServices *services);
/* Runs a helper process (see below) without any window of the host's; gives its exit code. */
typedef int (*TavrenEngineRunHelperFn)(TavrenEngine *engine);

/* First arguments that start a helper process instead of the client: the system-proxy guardian
 * and a web view window. The host recognises them before it creates its window, and opens none. */
#define TAVREN_HELPER_ARGUMENT_GUARDIAN "--system-proxy-guardian"
#define TAVREN_HELPER_ARGUMENT_WEB_VIEW "--webview-window"

/* Exported names, looked up by the host. */
#define TAVREN_ENGINE_CREATE "tavren_engine_create"
#define TAVREN_VIEW_CONTROLLER_CREATE "tavren_view_controller_create"
#define TAVREN_VIEW_CONTROLLER_GET_ENGINE "tavren_view_controller_get_engine"
#define TAVREN_VIEW_CONTROLLER_GET_VIEW "tavren_view_controller_get_view"
#define TAVREN_VIEW_GET_WINDOW "tavren_view_get_window"
#define TAVREN_ENGINE_GET_REGISTRAR "tavren_engine_get_registrar"
#define TAVREN_VIEW_CONTROLLER_HANDLE_MESSAGE "tavren_view_controller_handle_message"
#define TAVREN_ENGINE_RELOAD_FONTS "tavren_engine_reload_system_fonts"
#define TAVREN_GET_DPI_FOR_MONITOR "tavren_get_dpi_for_monitor"
#define TAVREN_RESYNC_OUTPUT_STREAMS "tavren_resync_output_streams"
#define TAVREN_VIEW_CONTROLLER_DESTROY "tavren_view_controller_destroy"
#define TAVREN_ENGINE_SET_HOST "tavren_engine_set_host"
#define TAVREN_ENGINE_RUN_HELPER "tavren_engine_run_helper"

/* The eight native plug-ins, in the order the host registers them: registrar name, entry. */
#define TAVREN_PLUGIN_COUNT 8
#define TAVREN_PLUGINS(X)                                                                                    \
    X("WebViewWindowPlugin", tavren_web_view_window_plugin_register)                                         \
    X("FileSelectorPlugin", tavren_file_selector_plugin_register)                                            \
    X("PermissionHandlerPlugin", tavren_permission_handler_plugin_register)                                  \
    X("SystemProxyPlugin", tavren_system_proxy_plugin_register)                                              \
    X("ScreenInfoPlugin", tavren_screen_info_plugin_register)                                                \
    X("TrayPlugin", tavren_tray_plugin_register)                                                             \
    X("UrlLauncherPlugin", tavren_url_launcher_plugin_register)                                              \
    X("WindowManagerPlugin", tavren_window_manager_plugin_register)

#ifdef __cplusplus
}
#endif

#endif
