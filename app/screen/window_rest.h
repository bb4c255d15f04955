#pragma once

class QQuickWindow;

namespace tavren {

// While the window is hidden in the tray nobody sees the screens: the process gives back what
// drawing them took (scene-graph caches, unused components, freed heap) and stops sampling
// figures that only a screen shows. Showing the window again starts the sampling again. A page
// left gives back its memory a few seconds later, shown or not.
void restWhileHidden(QQuickWindow *window);

} // namespace tavren
