// Starts the sessions of a connection. Each kind of stream has units of its
// own for HTTP and for talk: the Beast templates of one kind take minutes to
// compile, and separate units build side by side.
#ifndef GATEWAY_SESSIONS_H
#define GATEWAY_SESSIONS_H

#include <boost/beast/http/message.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "api.h"
#include "config.h"
#include "stream.h"
#include "talk.h"
#include "talkrelay.h"

namespace vsagw {

struct CSessionContext {
    CApi &api;
    CRunningConfig &running;
};

void StartPlainSession(tcp::socket socket, CSessionContext &context, CConnectionToken token);
void StartTlsSession(tcp::socket socket, ssl::context &tls, CSessionContext &context, CConnectionToken token);

// A request body as bytes, grown as they arrive: never reserved from the
// length a client announces, so a request holds no more than it sent.
struct CUploadBody {
    using value_type = std::vector<uint8_t>;

    static std::uint64_t size(const value_type &body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields> &, value_type &body) : m_body(body)
        {}
        void init(const boost::optional<std::uint64_t> &, boost::beast::error_code &ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence &buffers, boost::beast::error_code &ec)
        {
            const std::size_t nBytes = boost::asio::buffer_size(buffers);
            const std::size_t nOld = m_body.size();
            m_body.resize(nOld + nBytes);
            ec = {};
            return boost::asio::buffer_copy(boost::asio::buffer(m_body.data() + nOld, nBytes), buffers);
        }
        void finish(boost::beast::error_code &ec) { ec = {}; }

    private:
        value_type &m_body;
    };
};

// Hands an HTTP connection's stream over to a talk session, for each kind of stream.
using CTalkRequest = boost::beast::http::request<CUploadBody>;
void StartTalk(CPlainStream &&stream, CConnectionToken token, std::shared_ptr<CTalkLink> pLink,
               std::shared_ptr<CTalkRelay> pRelay, std::string strPath, const CTalkRequest &request);
void StartTalk(CTlsStream &&stream, CConnectionToken token, std::shared_ptr<CTalkLink> pLink,
               std::shared_ptr<CTalkRelay> pRelay, std::string strPath, const CTalkRequest &request);

}  // namespace vsagw

#endif  // GATEWAY_SESSIONS_H
