/*
 * Marks symbols exported when TAVREN_APP_LIBRARY is defined, imported otherwise.
 */
#pragma once

#include <QtGlobal>

#if defined(TAVREN_APP_LIBRARY)
#define TAVREN_APP_EXPORT Q_DECL_EXPORT
#else
#define TAVREN_APP_EXPORT Q_DECL_IMPORT
#endif
