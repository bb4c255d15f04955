#pragma once

class QString;

namespace tavren {

// A console line for the benchmarks, written only when TAVREN_MARK_STATES is set: they check
// that the state they measure was reached (the node list arrived, a page came and went).
void markState(const QString &line);

} // namespace tavren
