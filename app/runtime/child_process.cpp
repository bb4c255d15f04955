#include "runtime/child_process.h"

#include <QProcess>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tavren {

namespace {
#ifndef Q_OS_WIN
// Runs in the child between fork and exec: async-signal-safe calls only. Marking rather than
// closing keeps QProcess's own start-up pipe (already close-on-exec) working until the exec.
void markAllButStandardCloseOnExec()
{
#if defined(SYS_close_range)
    constexpr unsigned int kCloseRangeCloexec = 1U << 2; // CLOSE_RANGE_CLOEXEC, Linux 5.11
    if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0)
        return;
#endif
    rlimit limit{};
    rlim_t last = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        last = limit.rlim_cur;
    for (rlim_t fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(int(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}
#endif
} // namespace

void passOnlyStandardStreams(QProcess &process)
{
#ifndef Q_OS_WIN
    process.setChildProcessModifier(markAllButStandardCloseOnExec);
#else
    Q_UNUSED(process);
#endif
}

} // namespace tavren
