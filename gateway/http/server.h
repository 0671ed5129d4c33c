// The listener: binds the configured address, serves plain HTTP or, with a
// certificate and key, HTTPS only, and caps the number of open connections.
#ifndef GATEWAY_SERVER_H
#define GATEWAY_SERVER_H

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "api.h"
#include "config.h"

namespace vsagw {

class CServer {
public:
    CServer(boost::asio::io_context &ioc, const CGatewayConfig &config, CApi &api);
    ~CServer();
    CServer(const CServer &) = delete;
    CServer &operator=(const CServer &) = delete;

    // Loads and checks the certificate and key; the reason on failure.
    bool LoadTls(std::string &strError);
    bool Listen(std::string &strError);
    // "http://127.0.0.1:8780" with the port bound.
    std::string Url() const;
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
