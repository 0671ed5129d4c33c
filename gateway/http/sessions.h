// Starts the sessions of a connection. Each kind of stream has units of its
// own for HTTP and for talk: the Beast templates of one kind take minutes to
// compile, and separate units build side by side.
#ifndef GATEWAY_SESSIONS_H
#define GATEWAY_SESSIONS_H

#include <boost/beast/http/message.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "api.h"
#include "httpconfig.h"
#include "stream.h"
#include "talkinput.h"

namespace vsagw {

// Sessions whose request body is still arriving, told when the gateway
// stops so that they answer 503 at once instead of being cut off.
class CBodyReaders {
public:
    // fn runs once, on StopAll (at once when that has been).
    uint64_t Add(std::function<void()> fn)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_bStopped) {
            lock.unlock();
            fn();
            return 0;
        }
        m_readers[++m_nLast] = std::move(fn);
        return m_nLast;
    }
    void Remove(uint64_t nId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readers.erase(nId);
    }
    void StopAll()
    {
        std::map<uint64_t, std::function<void()>> readers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStopped = true;
            readers.swap(m_readers);
        }
        for (auto &reader : readers) reader.second();
    }

private:
    std::mutex m_mutex;
    std::map<uint64_t, std::function<void()>> m_readers;
    uint64_t m_nLast = 0;
    bool m_bStopped = false;
};

struct CSessionContext {
    CApi &api;
    CRunningConfig &running;
    CBodyReaders bodyReaders;
};

constexpr uint32_t kMaxTalkRate = 384000;

// A talk's one text message, {"rate": N}: N when it is 1000 to kMaxTalkRate, else 0.
inline uint32_t TalkRateFromText(const std::string &strText)
{
    const nlohmann::json message = nlohmann::json::parse(strText, nullptr, false);
    if (!message.is_object() || !message.contains("rate") || !message["rate"].is_number_unsigned()) return 0;
    const uint64_t nRate = message["rate"].get<uint64_t>();
    return nRate >= 1000 && nRate <= kMaxTalkRate ? static_cast<uint32_t>(nRate) : 0;
}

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

// Everything a talk session starts with, besides its stream and its request.
struct CTalkStart {
    CConnectionToken token;
    std::shared_ptr<CTalkInput> pTalk;  // claimed by CActions::BeginTalk
    std::string strPath;                // for its log lines, with the token's name
    std::string strTokenName;
    std::function<bool()> tokenInForce;  // false once a reload removed or changed the talk's token
    size_t nMaxUnread = 64;              // messages the client leaves unread before it is cut off
    std::chrono::seconds closeWait{5};
};

// Hands an HTTP connection's stream over to a talk session, for each kind of stream.
using CTalkRequest = boost::beast::http::request<CUploadBody>;
void StartTalk(CPlainStream &&stream, const CTalkRequest &request, CTalkStart start);
void StartTalk(CTlsStream &&stream, const CTalkRequest &request, CTalkStart start);

}  // namespace vsagw

#endif  // GATEWAY_SESSIONS_H
