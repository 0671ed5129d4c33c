#include "server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <mutex>

#include "log.h"
#include "readfile.h"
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
        // Listeners have separate strands, so two of them may refuse at the same moment when
        // several threads run the io_context.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Sweeping comes before the lookup below, so it cannot erase the entry that client refers
        // to.
        if (m_clients.size() >= kMaxClients) Forget(now - kEvery);
        CClient &client = m_clients[strClient];
        ++client.nRefused;
        // The first refusal logs with no count. If 5 more follow within 10 seconds they stay
        // silent, and the next one after that logs 6, itself included. nLogged is tested because a
        // new entry's lastLog is no real time.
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
    // The caller holds m_mutex. A count not yet logged goes with its entry.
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
    struct CListening {
        CListening(net::io_context &ioc, CHttpConfig::CListener where) :
            where(std::move(where)), acceptor(net::make_strand(ioc))
        {}
        CHttpConfig::CListener where;
        tcp::acceptor acceptor;
        uint16_t nPort = 0;
    };

    CImpl(net::io_context &ioc, CRunningConfig &running, CApi &api) :
        ioc(ioc), running(running), pStartConfig(running.Get()), context{api, running, {}}
    {
        for (const CHttpConfig::CListener &where : HttpOf(*pStartConfig).Listeners())
            listening.push_back(std::make_unique<CListening>(ioc, where));
    }

    // One accept is pending per listener at a time, and its handler starts the next. The new
    // socket gets its own strand, so sessions do not queue behind the acceptor.
    void Accept(CListening &on)
    {
        on.acceptor.async_accept(net::make_strand(ioc), [this, &on](beast::error_code ec, tcp::socket socket) {
            // An accept may already have succeeded when the acceptor is closed, so the error code
            // alone would not end the loop. After other errors the listener carries on.
            if (ec == net::error::operation_aborted || !on.acceptor.is_open()) return;
            if (!ec) OnConnection(std::move(socket), on.where.bTls);
            Accept(on);
        });
    }

    // Over the client's own cap, or over the cap and the reserve, a client is
    // told 503 at once; within the reserve it may still ask for /healthz or a
    // DELETE. A full reserve makes room by closing the oldest of its
    // connections that have sent no request yet (their close is on its way,
    // so the count may pass the reserve by those few for a moment).
    void OnConnection(tcp::socket socket, bool bTls)
    {
        const std::shared_ptr<const CGatewayConfig> pConfig = running.Get();
        const CHttpConfig &config = HttpOf(*pConfig);
        beast::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) return;
        const std::string strClient = peer.address().to_string();
        const int nTotal = pCounts->Total();
        const int nCap = static_cast<int>(config.nMaxConnections);
        std::string strReason;
        if (pCounts->OfClient(strClient) >= static_cast<int>(config.nMaxConnectionsPerClient))
            strReason = std::to_string(config.nMaxConnectionsPerClient) + " connections from this address are open";
        else if (nTotal >= nCap + static_cast<int>(config.nReservedConnections) && !pCounts->CloseOldestAwaiting())
            strReason = std::to_string(nTotal) + " connections are open";
        if (!strReason.empty()) return Refuse(std::move(socket), strClient, strReason, bTls);
        CConnectionToken token(pCounts, strClient, nTotal >= nCap);
        if (bTls)
            StartTlsSession(std::move(socket), *pTls, context, std::move(token));
        else
            StartPlainSession(std::move(socket), context, std::move(token));
    }

    // A short answer written at once; it fits in any socket's send buffer. Over
    // TLS there is no answer before a handshake, so the connection just closes.
    void Refuse(tcp::socket socket, const std::string &strClient, const std::string &strReason, bool bTls)
    {
        refusals.Note(strClient, strReason);
        beast::error_code ec;
        if (!bTls) {
            static const std::string kBody = "{\"error\": \"too many connections are open; try again shortly\"}\n";
            static const std::string kBusy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
                "Content-Security-Policy: frame-ancestors 'none'\r\nRetry-After: 1\r\nConnection: "
                "close\r\nContent-Length: " +
                std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
            socket.non_blocking(true, ec);
            socket.write_some(net::buffer(kBusy), ec);
            socket.shutdown(tcp::socket::shutdown_send, ec);
        }
        socket.close(ec);
    }

    net::io_context &ioc;
    CRunningConfig &running;
    // Addresses and TLS files as they were at the start: a reload leaves them.
    const std::shared_ptr<const CGatewayConfig> pStartConfig;
    CSessionContext context;
    std::vector<std::unique_ptr<CListening>> listening;
    std::unique_ptr<ssl::context> pTls;
    std::shared_ptr<CConnectionCounts> pCounts = std::make_shared<CConnectionCounts>();
    CRefusalLog refusals;
};

CServer::CServer(boost::asio::io_context &ioc, CRunningConfig &running, CApi &api) :
    m_pImpl(new CImpl(ioc, running, api))
{}

// Defined here because unique_ptr can only delete CImpl where the type is complete.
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

}  // namespace

bool CServer::LoadTls(std::string &strError)
{
    const CHttpConfig &config = HttpOf(*m_pImpl->pStartConfig);
    if (!config.HasTls()) return true;
    auto pTls = std::make_unique<ssl::context>(ssl::context::tls_server);
    pTls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (!vsatool::CheckReadable("TLS certificate", config.strTlsCert, strError) ||
        !vsatool::CheckReadable("TLS key", config.strTlsKey, strError))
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
    for (const auto &pOn : m_pImpl->listening) {
        const CHttpConfig::CListener &where = pOn->where;
        tcp::acceptor &acceptor = pOn->acceptor;
        beast::error_code ec;
        const tcp::endpoint endpoint(net::ip::make_address(where.strHost, ec), where.nPort);
        if (!ec) acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            strError =
                "cannot listen on " + where.strHost + " port " + std::to_string(where.nPort) + ": " + ec.message();
            return false;
        }
        pOn->nPort = acceptor.local_endpoint().port();
    }
    return true;
}

std::vector<std::string> CServer::Urls() const
{
    std::vector<std::string> urls;
    for (const auto &pOn : m_pImpl->listening) {
        const std::string &strHost = pOn->where.strHost;
        const bool bV6 = strHost.find(':') != std::string::npos;
        urls.push_back(std::string(pOn->where.bTls ? "https" : "http") + "://" + (bV6 ? "[" + strHost + "]" : strHost) +
                       ":" + std::to_string(pOn->nPort));
    }
    return urls;
}

// Posted rather than called, so the acceptor is touched only on its own strand once accepting
// begins.
void CServer::Start()
{
    for (const auto &pOn : m_pImpl->listening) {
        CImpl::CListening &on = *pOn;
        net::post(on.acceptor.get_executor(), [this, &on] { m_pImpl->Accept(on); });
    }
}

// The callbacks run on the calling thread; a body that registers later is answered as it does so.
void CServer::AnswerArrivingBodies()
{
    m_pImpl->context.bodyReaders.StopAll();
}

// Closing aborts the pending accept, which ends the loop. It happens when the strand gets to it,
// not before Stop returns.
void CServer::Stop()
{
    for (const auto &pOn : m_pImpl->listening) {
        CImpl::CListening &on = *pOn;
        net::post(on.acceptor.get_executor(), [&on] {
            beast::error_code ec;
            on.acceptor.close(ec);
        });
    }
}

}  // namespace vsagw
