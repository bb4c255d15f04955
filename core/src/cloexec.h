// Descriptors of the core must not leak into programs its host process starts: a child holding a
// copy of a listener keeps the port open after the core has moved on, and takes connections meant
// for it. asio opens and accepts without the close-on-exec flag, so each socket gets it here.
#pragma once

#include <asio/error_code.hpp>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace clash {

template <typename Socket>
void closeOnExec(Socket &socket)
{
    if (!socket.is_open())
        return;
#if defined(_WIN32)
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket.native_handle()), HANDLE_FLAG_INHERIT, 0);
#else
    const int fd = socket.native_handle();
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#endif
}

// Opens a socket for `endpoint` before connecting, so that it never exists without the flag
// for longer than these two calls (async_connect would open it by itself).
template <typename Socket, typename Endpoint>
void openForDial(Socket &socket, const Endpoint &endpoint)
{
    if (socket.is_open())
        return;
    asio::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec)
        closeOnExec(socket);
}

} // namespace clash
