// The two kinds of connection the gateway serves, plain TCP and TLS, behind
// the same few operations, so that the sessions are written once.
#ifndef GATEWAY_STREAM_H
#define GATEWAY_STREAM_H

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <memory>

namespace vsagw {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

using CPlainStream = beast::tcp_stream;
using CTlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Handler>
void AsyncHandshake(CPlainStream &stream, Handler &&handler)
{
    net::post(stream.get_executor(),
              [handler = std::forward<Handler>(handler)]() mutable { handler(beast::error_code()); });
}

template <class Handler>
void AsyncHandshake(CTlsStream &stream, Handler &&handler)
{
    stream.async_handshake(ssl::stream_base::server, std::forward<Handler>(handler));
}

// Ends the sending side; the peer sees the end of the answer.
template <class Stream>
void ShutdownSend(Stream &stream)
{
    beast::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Counts open connections for the cap; one per session, given back when it ends.
class CConnectionToken {
public:
    explicit CConnectionToken(std::shared_ptr<std::atomic<int>> pCount) : m_pCount(std::move(pCount)) { ++*m_pCount; }
    ~CConnectionToken()
    {
        if (m_pCount) --*m_pCount;
    }
    CConnectionToken(CConnectionToken &&other) noexcept : m_pCount(std::move(other.m_pCount)) {}
    CConnectionToken(const CConnectionToken &) = delete;
    CConnectionToken &operator=(const CConnectionToken &) = delete;
    CConnectionToken &operator=(CConnectionToken &&) = delete;

private:
    std::shared_ptr<std::atomic<int>> m_pCount;
};

}  // namespace vsagw

#endif  // GATEWAY_STREAM_H
