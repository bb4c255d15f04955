/*
 * Keeps one process-wide pointer to the core service and signals only when a different one is set.
 */
#include "screen/controller/clash_service_handle.h"

namespace tavren {

ClashServiceHandle &ClashServiceHandle::instance()
{
    static ClashServiceHandle handle;
    return handle;
}

void ClashServiceHandle::setService(ClashService *service)
{
    if (m_service == service)
        return;
    m_service = service;
    emit serviceChanged();
}

} // namespace tavren
