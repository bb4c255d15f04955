/*
 * Keeps the shown page's index, starting at 0, and signals real changes only.
 */
#include "screen/tab_controller.h"

namespace tavren {

TabController::TabController(int length, QObject *parent) : QObject(parent), m_length(length) {}

void TabController::setIndex(int index)
{
    // With length 3, -1 and 3 are ignored.
    if (index < 0 || index >= m_length || index == m_index)
        return;
    m_index = index;
    emit indexChanged();
}

void TabController::animateTo(int index)
{
    setIndex(index);
}

} // namespace tavren
