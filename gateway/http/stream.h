// The two kinds of connection the gateway serves, plain TCP and TLS, behind
// the same few operations, so that the sessions are written once.
#ifndef GATEWAY_STREAM_H
#define GATEWAY_STREAM_H

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vsagw {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

using CPlainStream = beast::tcp_stream;
using CTlsStream = beast::ssl_stream<beast::tcp_stream>;

// Ends the sending side; the peer sees the end of the answer.
template <class Stream>
void ShutdownSend(Stream &stream)
{
    beast::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
}

template <class Handler>
void AsyncHandshake(CPlainStream &stream, Handler &&handler)
{
    net::post(stream.get_executor(),
              [handler = std::forward<Handler>(handler)]() mutable { handler(beast::error_code()); });
}

// The answer to plain HTTP sent to the TLS port: a browser or curl told
// http:// where https:// was meant would otherwise see the connection close.
inline const std::string &PlainOnTlsAnswer()
{
    static const std::string kBody =
        "{\"error\": \"this port speaks HTTPS (and WSS) only: use https:// for it, not http://\"}\n";
    static const std::string kAnswer =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: " +
        std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    return kAnswer;
}

// Reads what a client that was told 400 still sends, until it closes, the
// session's time runs out or a header's worth came, so that the close does not
// reset the connection before the client has read the answer.
template <class Handler>
void DrainThenEnd(CTlsStream &stream, std::shared_ptr<beast::flat_buffer> pBuffer, size_t nLeft, Handler &&handler)
{
    pBuffer->clear();
    auto buffers = pBuffer->prepare(std::min<size_t>(nLeft, 4096));
    beast::get_lowest_layer(stream).async_read_some(
        buffers, [&stream, pBuffer, nLeft, handler = std::forward<Handler>(handler)](beast::error_code ec,
                                                                                     size_t nRead) mutable {
            if (ec || nRead >= nLeft) return handler(beast::error_code(net::error::connection_aborted));
            DrainThenEnd(stream, pBuffer, nLeft - nRead, std::move(handler));
        });
}

// A TLS connection begins with a handshake record (0x16); anything else is
// answered in plain HTTP and ended. The bytes looked at go to the handshake.
template <class Handler>
void AsyncHandshake(CTlsStream &stream, Handler &&handler)
{
    auto pBuffer = std::make_shared<beast::flat_buffer>(16 * 1024);
    beast::async_detect_ssl(
        beast::get_lowest_layer(stream), *pBuffer,
        [&stream, pBuffer, handler = std::forward<Handler>(handler)](beast::error_code ec, bool bTls) mutable {
            if (ec) return handler(ec);
            if (bTls) {
                stream.async_handshake(ssl::stream_base::server, pBuffer->data(),
                                       [pBuffer, handler = std::move(handler)](beast::error_code ecShake,
                                                                               size_t) mutable { handler(ecShake); });
                return;
            }
            net::async_write(
                beast::get_lowest_layer(stream), net::buffer(PlainOnTlsAnswer()),
                [&stream, pBuffer, handler = std::move(handler)](beast::error_code ecWrite, size_t) mutable {
                    if (ecWrite) return handler(ecWrite);
                    ShutdownSend(stream);
                    DrainThenEnd(stream, pBuffer, 16 * 1024, std::move(handler));
                });
        });
}

inline bool IsTls(const CPlainStream &)
{
    return false;
}

inline bool IsTls(const CTlsStream &)
{
    return true;
}

// Open connections, in all and per client address, for the caps.
class CConnectionCounts {
public:
    int Total()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nTotal;
    }
    int OfClient(const std::string &strClient)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_perClient.find(strClient);
        return it == m_perClient.end() ? 0 : it->second;
    }
    void Add(const std::string &strClient)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nTotal;
        ++m_perClient[strClient];
    }
    void Remove(const std::string &strClient)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_nTotal;
        const auto it = m_perClient.find(strClient);
        if (it != m_perClient.end() && --it->second <= 0) m_perClient.erase(it);
    }

    // Reserve connections whose request has not yet come, oldest first: such a
    // connection holds its slot only until another needs it, so that sockets
    // that never send a path cannot keep /healthz and DELETE out.
    uint64_t AwaitRequest(std::function<void()> fnClose)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_awaiting[++m_nLastAwaiting] = std::move(fnClose);
        return m_nLastAwaiting;
    }
    void RequestCame(uint64_t nId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_awaiting.erase(nId);
    }
    // Closes the oldest one still waiting; false when none is.
    bool CloseOldestAwaiting()
    {
        std::function<void()> fnClose;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_awaiting.empty()) return false;
            fnClose = std::move(m_awaiting.begin()->second);
            m_awaiting.erase(m_awaiting.begin());
        }
        fnClose();
        return true;
    }

private:
    std::mutex m_mutex;
    int m_nTotal = 0;
    std::map<std::string, int> m_perClient;
    std::map<uint64_t, std::function<void()>> m_awaiting;
    uint64_t m_nLastAwaiting = 0;
};

// One open connection in the counts, given back when its session ends (or
// earlier, by Release, when its client has gone). A reserve connection came
// in while the cap was reached: it may only ask for /healthz or a DELETE.
class CConnectionToken {
public:
    CConnectionToken(std::shared_ptr<CConnectionCounts> pCounts, std::string strClient, bool bReserve) :
        m_pCounts(std::move(pCounts)), m_strClient(std::move(strClient)), m_bReserve(bReserve)
    {
        m_pCounts->Add(m_strClient);
    }
    ~CConnectionToken() { Release(); }
    CConnectionToken(CConnectionToken &&other) noexcept :
        m_pCounts(std::move(other.m_pCounts)), m_strClient(std::move(other.m_strClient)), m_bReserve(other.m_bReserve),
        m_nAwaiting(std::exchange(other.m_nAwaiting, 0))
    {}
    CConnectionToken(const CConnectionToken &) = delete;
    CConnectionToken &operator=(const CConnectionToken &) = delete;
    CConnectionToken &operator=(CConnectionToken &&) = delete;

    void Release()
    {
        RequestCame();
        if (m_pCounts) m_pCounts->Remove(m_strClient);
        m_pCounts.reset();
    }
    const std::string &Client() const { return m_strClient; }
    bool Reserve() const { return m_bReserve; }

    // A reserve connection until its request's path is known: fnClose, when
    // a newer connection takes the slot, must end this one.
    void AwaitRequest(std::function<void()> fnClose)
    {
        if (m_bReserve && m_pCounts && m_nAwaiting == 0) m_nAwaiting = m_pCounts->AwaitRequest(std::move(fnClose));
    }
    void RequestCame()
    {
        if (m_nAwaiting != 0 && m_pCounts) m_pCounts->RequestCame(m_nAwaiting);
        m_nAwaiting = 0;
    }

private:
    std::shared_ptr<CConnectionCounts> m_pCounts;
    std::string m_strClient;
    bool m_bReserve = false;
    uint64_t m_nAwaiting = 0;  // in the counts' awaiting connections
};

}  // namespace vsagw

#endif  // GATEWAY_STREAM_H
