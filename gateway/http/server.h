// The listeners: plain HTTP on listen and HTTPS on tls_listen (or, with a
// certificate and no tls_listen, HTTPS alone on listen), with one cap on the
// connections open across them. They keep the addresses they started with.

#ifndef GATEWAY_SERVER_H
#define GATEWAY_SERVER_H

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "httpconfig.h"
#include "runningconfig.h"

namespace vsagw {

class CServer {
public:
    CServer(boost::asio::io_context &ioc, CRunningConfig &running, CApi &api);
    ~CServer();
    CServer(const CServer &) = delete;
    CServer &operator=(const CServer &) = delete;

    // Loads and checks the certificate and key; the reason on failure.
    bool LoadTls(std::string &strError);
    bool Listen(std::string &strError);
    // "http://127.0.0.1:8780" with the port bound, one for each listener, the plain one first.
    std::vector<std::string> Urls() const;
    void Start();
    void Stop();  // no more connections; those open carry on
    // The gateway is stopping: requests whose body is still arriving are answered 503 now.
    void AnswerArrivingBodies();

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace vsagw

#endif  // GATEWAY_SERVER_H
