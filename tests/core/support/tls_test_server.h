// A loopback HTTPS server with a throw-away certificate, for the delay test's certificate checks.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace coretest {

struct TlsIdentity {
    std::string certificatePem;
    std::string keyPem;
};

// A self-signed certificate whose only subject name is the DNS name `dnsName`.
TlsIdentity makeSelfSigned(const std::string &dnsName);

// Answers every request with "HTTP/1.1 204 No Content", one connection at a time.
class TlsServer {
public:
    ~TlsServer();
    bool start(const TlsIdentity &identity);
    void stop();
    int port() const { return m_port; }

private:
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    void *m_context = nullptr;
    std::thread m_thread;
};

} // namespace coretest
