#include "server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "log.h"
#include "sessions.h"
#include "stream.h"

namespace vsagw {

struct CServer::CImpl {
    CImpl(net::io_context &ioc, const CGatewayConfig &config, CApi &api) :
        ioc(ioc), config(config), context{api, config}, acceptor(net::make_strand(ioc))
    {}

    void Accept()
    {
        acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
            if (!ec) OnConnection(std::move(socket));
            Accept();
        });
    }

    void OnConnection(tcp::socket socket)
    {
        if (*pConnections >= static_cast<int>(config.nMaxConnections)) {
            LogLine("connection refused: " + std::to_string(config.nMaxConnections) + " connections are open");
            beast::error_code ec;
            socket.close(ec);
            return;
        }
        CConnectionToken token(pConnections);
        if (pTls)
            StartTlsSession(std::move(socket), *pTls, context, std::move(token));
        else
            StartPlainSession(std::move(socket), context, std::move(token));
    }

    net::io_context &ioc;
    const CGatewayConfig &config;
    CSessionContext context;
    tcp::acceptor acceptor;
    std::unique_ptr<ssl::context> pTls;
    std::shared_ptr<std::atomic<int>> pConnections = std::make_shared<std::atomic<int>>(0);
    uint16_t nPort = 0;
};

CServer::CServer(boost::asio::io_context &ioc, const CGatewayConfig &config, CApi &api) :
    m_pImpl(new CImpl(ioc, config, api))
{}

CServer::~CServer() = default;

namespace {

// OpenSSL's own reason where it has one; asio's text says only "asio.ssl error".
std::string TlsReason(const beast::error_code &ec)
{
    if (ec.category() == net::error::get_ssl_category()) {
        const char *szReason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        if (szReason != nullptr) return szReason;
    }
    return ec.message();
}

bool Readable(const char *szKey, const std::string &strPath, std::string &strError)
{
    std::ifstream in(strPath, std::ios::binary);
    if (in) return true;
    strError = std::string(szKey) + " " + strPath + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool CServer::LoadTls(std::string &strError)
{
    const CGatewayConfig &config = m_pImpl->config;
    if (!config.HasTls()) return true;
    auto pTls = std::make_unique<ssl::context>(ssl::context::tls_server);
    pTls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (!Readable("tls_cert", config.strTlsCert, strError) || !Readable("tls_key", config.strTlsKey, strError))
        return false;
    beast::error_code ec;
    pTls->use_certificate_chain_file(config.strTlsCert, ec);
    if (ec) {
        strError = "tls_cert " + config.strTlsCert + ": " + TlsReason(ec) + " (a PEM certificate is expected)";
        return false;
    }
    pTls->use_private_key_file(config.strTlsKey, ssl::context::pem, ec);
    if (ec) {
        strError = "tls_key " + config.strTlsKey + ": " + TlsReason(ec) +
                   " (a PEM private key for the certificate in tls_cert is expected)";
        return false;
    }
    if (SSL_CTX_check_private_key(pTls->native_handle()) != 1) {
        strError = "tls_key " + config.strTlsKey + " does not belong to the certificate in " + config.strTlsCert;
        return false;
    }
    m_pImpl->pTls = std::move(pTls);
    return true;
}

bool CServer::Listen(std::string &strError)
{
    const CGatewayConfig &config = m_pImpl->config;
    tcp::acceptor &acceptor = m_pImpl->acceptor;
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address(config.strListenHost, ec), config.nListenPort);
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        strError = "cannot listen on " + config.strListenHost + " port " + std::to_string(config.nListenPort) + ": " +
                   ec.message();
        return false;
    }
    m_pImpl->nPort = acceptor.local_endpoint().port();
    return true;
}

std::string CServer::Url() const
{
    const std::string &strHost = m_pImpl->config.strListenHost;
    const bool bV6 = strHost.find(':') != std::string::npos;
    return std::string(m_pImpl->pTls ? "https" : "http") + "://" + (bV6 ? "[" + strHost + "]" : strHost) + ":" +
           std::to_string(m_pImpl->nPort);
}

void CServer::Start()
{
    net::post(m_pImpl->acceptor.get_executor(), [this] { m_pImpl->Accept(); });
}

void CServer::Stop()
{
    net::post(m_pImpl->acceptor.get_executor(), [this] {
        beast::error_code ec;
        m_pImpl->acceptor.close(ec);
    });
}

}  // namespace vsagw
