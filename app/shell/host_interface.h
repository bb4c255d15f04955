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
