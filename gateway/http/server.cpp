#include "server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <cstring>
#include <fstream>

#include "log.h"
#include "sessions.h"
#include "stream.h"

namespace vsagw {

namespace {

// Refused connections are logged summed per client: the first at once, then
// one line per kEvery with the count.
class CRefusalLog {
public:
    void Note(const std::string &strClient, const std::string &strReason)
    {
        static constexpr auto kEvery = std::chrono::seconds(10);
        static constexpr size_t kMaxClients = 4096;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_clients.size() >= kMaxClients) Forget(now - kEvery);
        CClient &client = m_clients[strClient];
        ++client.nRefused;
        if (client.nLogged > 0 && now - client.lastLog < kEvery) return;
        LogLine("connection from " + strClient + " refused: " + strReason +
                (client.nRefused > 1 ? " (" + std::to_string(client.nRefused) + " refused since the last line)" : ""));
        client.nRefused = 0;
        ++client.nLogged;
        client.lastLog = now;
    }

private:
    struct CClient {
        uint64_t nRefused = 0;
        uint64_t nLogged = 0;
        std::chrono::steady_clock::time_point lastLog;
    };
    void Forget(std::chrono::steady_clock::time_point before)
    {
        for (auto it = m_clients.begin(); it != m_clients.end();)
            it = it->second.lastLog < before ? m_clients.erase(it) : std::next(it);
    }
    std::mutex m_mutex;
    std::map<std::string, CClient> m_clients;
};

}  // namespace

struct CServer::CImpl {
    CImpl(net::io_context &ioc, const CGatewayConfig &config, CApi &api) :
        ioc(ioc), config(config), context{api, config, {}}, acceptor(net::make_strand(ioc))
    {}

    void Accept()
    {
        acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
            if (!ec) OnConnection(std::move(socket));
            Accept();
        });
    }

    // Over the client's own cap, or over the cap and the reserve, a client is
    // told 503 at once; within the reserve it may still ask for /healthz or a DELETE.
    void OnConnection(tcp::socket socket)
    {
        beast::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) return;
        const std::string strClient = peer.address().to_string();
        const int nTotal = pCounts->Total();
        const int nCap = static_cast<int>(config.nMaxConnections);
        std::string strReason;
        if (pCounts->OfClient(strClient) >= static_cast<int>(config.nMaxConnectionsPerClient))
            strReason = std::to_string(config.nMaxConnectionsPerClient) + " connections from this address are open";
        else if (nTotal >= nCap + static_cast<int>(config.nReservedConnections))
            strReason = std::to_string(nTotal) + " connections are open";
        if (!strReason.empty()) return Refuse(std::move(socket), strClient, strReason);
        CConnectionToken token(pCounts, strClient, nTotal >= nCap);
        if (pTls)
            StartTlsSession(std::move(socket), *pTls, context, std::move(token));
        else
            StartPlainSession(std::move(socket), context, std::move(token));
    }

    // A short answer written at once; it fits in any socket's send buffer. Over
    // TLS there is no answer before a handshake, so the connection just closes.
    void Refuse(tcp::socket socket, const std::string &strClient, const std::string &strReason)
    {
        refusals.Note(strClient, strReason);
        beast::error_code ec;
        if (!pTls) {
            static const std::string kBody = "{\"error\": \"too many connections are open; try again shortly\"}\n";
            static const std::string kBusy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                "X-Content-Type-Options: nosniff\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: " +
                std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
            socket.non_blocking(true, ec);
            socket.write_some(net::buffer(kBusy), ec);
            socket.shutdown(tcp::socket::shutdown_send, ec);
        }
        socket.close(ec);
    }

    net::io_context &ioc;
    const CGatewayConfig &config;
    CSessionContext context;
    tcp::acceptor acceptor;
    std::unique_ptr<ssl::context> pTls;
    std::shared_ptr<CConnectionCounts> pCounts = std::make_shared<CConnectionCounts>();
    CRefusalLog refusals;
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

void CServer::AnswerArrivingBodies()
{
    m_pImpl->context.bodyReaders.StopAll();
}

void CServer::Stop()
{
    net::post(m_pImpl->acceptor.get_executor(), [this] {
        beast::error_code ec;
        m_pImpl->acceptor.close(ec);
    });
}

}  // namespace vsagw
