// One HTTP connection: reads a request's header within its time limit,
// lets the API decide, reads the body within its own limit, answers, and
// hands WebSocket upgrades over to a talk session.
#ifndef GATEWAY_HTTPSESSION_H
#define GATEWAY_HTTPSESSION_H

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "api.h"
#include "log.h"
#include "sessions.h"
#include "stream.h"

namespace vsagw {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

constexpr unsigned kMaxHeaderBytes = 16 * 1024;
// Unparsed bytes held while a body streams through: big reads keep uploads fast.
constexpr size_t kBodyReadBytes = 64 * 1024 + kMaxHeaderBytes;

template <class Stream>
class CHttpSession : public std::enable_shared_from_this<CHttpSession<Stream>> {
public:
    using CParser = http::request_parser<CUploadBody>;

    CHttpSession(Stream &&stream, CSessionContext &context, CConnectionToken token) :
        m_stream(std::move(stream)), m_context(context), m_pConfig(context.running.Get()), m_token(std::move(token))
    {}

    void Run()
    {
        beast::get_lowest_layer(m_stream).expires_after(HeaderTime());
        AsyncHandshake(m_stream, beast::bind_front_handler(&CHttpSession::OnHandshake, this->shared_from_this()));
    }

private:
    std::chrono::milliseconds HeaderTime() const
    {
        return std::chrono::milliseconds(HttpOf(*m_pConfig).nHeaderTimeoutMs);
    }
    std::chrono::milliseconds BodyTime() const { return std::chrono::milliseconds(HttpOf(*m_pConfig).nBodyTimeoutMs); }

    void OnHandshake(beast::error_code ec)
    {
        if (ec) return;  // a client that speaks no TLS, or too slowly
        ReadHeader();
    }

    void ReadHeader()
    {
        m_pConfig = m_context.running.Get();  // each request under the configuration in force as it starts
        m_parser.emplace();
        m_parser->header_limit(kMaxHeaderBytes);
        // What waits unparsed is a header or a chunked trailer (a body's bytes
        // go to the body at once): either stays within the header limit.
        m_buffer.max_size(std::max<size_t>(kMaxHeaderBytes, m_buffer.size()));
        m_parser->on_chunk_header(m_onChunkHeader);  // the parser keeps a reference
        // The body's size is judged once the token has been: see ReadBody. (Not
        // boost::none: this Beast compares a length with it as with zero.)
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        beast::get_lowest_layer(m_stream).expires_after(HeaderTime());
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                beast::bind_front_handler(&CHttpSession::OnHeader, this->shared_from_this()));
    }

    // A fault in one request ends that request alone.
    template <class Fn>
    void Guarded(Fn &&fn)
    {
        try {
            fn();
        } catch (const std::exception &error) {
            LogLine(m_strMethod + " " + m_strPath + " 500 (" + error.what() + ")" + TokenNote());
            m_bFailed = true;
            if (!m_pResponse && !m_bAnswered) Answer(ErrorAnswer(500, "the gateway could not handle this request"));
        }
    }

    void OnHeader(beast::error_code ec, size_t nBytes)
    {
        Guarded([&] { HandleHeader(ec, nBytes); });
    }

    void HandleHeader(beast::error_code ec, size_t)
    {
        m_bAnswered = false;
        m_strTokenName.clear();
        if (ec == beast::error::timeout) {
            LogLine("connection closed: the request header did not arrive within " +
                    std::to_string(HttpOf(*m_pConfig).nHeaderTimeoutMs) + " ms");
            return;
        }
        if (ec == http::error::end_of_stream || ec == net::error::eof) return;
        m_start = std::chrono::steady_clock::now();
        if (ec == http::error::body_limit) {
            m_strMethod = std::string(m_parser->get().method_string());
            m_strPath = std::string(m_parser->get().target().substr(0, m_parser->get().target().find('?')));
            return Answer(ErrorAnswer(
                413, "the body is larger than max_upload_mb (" + std::to_string(m_pConfig->nMaxUploadMb) + " MB)"));
        }
        if (ec) {
            m_strMethod = "-";
            m_strPath = "-";
            const bool bTooLarge = ec == http::error::header_limit || ec == http::error::buffer_overflow;
            Answer(bTooLarge ? ErrorAnswer(431, "the request header is larger than 16 KiB")
                             : ErrorAnswer(400, "malformed request: " + ec.message()));
            return;
        }
        const auto &request = m_parser->get();
        CRequestInfo info;
        info.strMethod = std::string(request.method_string());
        info.strTarget = std::string(request.target());
        info.strAuthorization = std::string(request[http::field::authorization]);
        info.bUpgrade = websocket::is_upgrade(request);
        info.strOrigin = std::string(request[http::field::origin]);
        info.bHasOrigin = request.find(http::field::origin) != request.end();
        info.strHost = std::string(request[http::field::host]);
        info.strClient = m_token.Client();
        info.bTls = IsTls(m_stream);
        info.strContentType = std::string(request[http::field::content_type]);
        m_strMethod = info.strMethod;
        m_strPath = info.strTarget.substr(0, info.strTarget.find('?'));
        if (m_token.Reserve() && !(MatchRoute(m_strPath).eKind == RouteKind::Healthz || info.strMethod == "DELETE"))
            return Answer(Busy("the gateway is serving its most connections (max_connections)"));
        m_plan = m_context.api.Plan(info);
        m_strTokenName = m_plan.strTokenName;
        if (m_plan.eStep == CApi::Step::Answer) return Answer(std::move(m_plan.answer));
        if (m_plan.eStep == CApi::Step::Talk) return UpgradeToTalk();
        ReadBody();
    }

    static CHttpAnswer Busy(const std::string &strReason)
    {
        CHttpAnswer answer = ErrorAnswer(503, strReason + "; try again shortly");
        answer.headers.emplace_back("Retry-After", "1");
        return answer;
    }

    CHttpAnswer TooLarge() const { return m_context.api.TooLarge(m_plan); }

    // A client that asks first (curl does for large bodies) is told to go ahead.
    void ReadBody()
    {
        const auto nLength = m_parser->content_length();
        const size_t nMaxBytes = m_context.api.MaxBodyBytes(m_plan);
        if (nLength && *nLength > nMaxBytes) return Answer(TooLarge());
        m_parser->body_limit(nMaxBytes);  // chunks count as they come
        m_buffer.max_size(kBodyReadBytes);
        // Beast reads no more than the buffer's spare room (512 bytes at the
        // least): without the room, a large body came in 512-byte reads, each
        // a wake-up of its own.
        m_buffer.reserve(kBodyReadBytes);
        beast::get_lowest_layer(m_stream).expires_after(BodyTime());
        WatchForStop();
        if (beast::iequals(m_parser->get()[http::field::expect], "100-continue")) {
            m_pContinue = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            http::async_write(m_stream, *m_pContinue,
                              beast::bind_front_handler(&CHttpSession::OnContinueSent, this->shared_from_this()));
            return;
        }
        ReadWholeBody();
    }

    void OnContinueSent(beast::error_code ec, size_t)
    {
        m_pContinue.reset();
        if (ec && m_bStopRead) return HandleBody(ec, 0);
        if (!ec) ReadWholeBody();
    }

    void ReadWholeBody()
    {
        http::async_read(m_stream, m_buffer, *m_parser,
                         beast::bind_front_handler(&CHttpSession::OnBody, this->shared_from_this()));
    }

    // A stop while the body arrives is answered 503 at once: the read is
    // cancelled and the answer closes the connection.
    void WatchForStop()
    {
        std::weak_ptr<CHttpSession> pWeak = this->shared_from_this();
        auto executor = m_stream.get_executor();
        m_nBodyReader = m_context.bodyReaders.Add([pWeak, executor] {
            net::post(executor, [pWeak] {
                auto pSelf = pWeak.lock();
                if (!pSelf || pSelf->m_nBodyReader == 0) return;
                pSelf->m_bStopRead = true;
                beast::get_lowest_layer(pSelf->m_stream).cancel();
            });
        });
    }

    void EndWatchForStop()
    {
        if (m_nBodyReader != 0) m_context.bodyReaders.Remove(m_nBodyReader);
        m_nBodyReader = 0;
    }

    void OnBody(beast::error_code ec, size_t nBytes)
    {
        Guarded([&] { HandleBody(ec, nBytes); });
    }

    void HandleBody(beast::error_code ec, size_t)
    {
        EndWatchForStop();
        if (m_bStopRead && ec) return Answer(ErrorAnswer(503, "the gateway is stopping"));
        if (ec == http::error::body_limit) return Answer(TooLarge());
        if (ec == http::error::buffer_overflow || ec == http::error::header_limit)
            return Answer(ErrorAnswer(431, "the request header and its chunked trailer are larger than 16 KiB"));
        if (ec == beast::error::timeout) {
            LogLine(m_strMethod + " " + m_strPath + " - 0 - (the body did not arrive within " +
                    std::to_string(HttpOf(*m_pConfig).nBodyTimeoutMs) + " ms)" + TokenNote());
            return;
        }
        if (ec) return;
        // The work runs on threads of its own; the answer comes back to this connection's strand.
        auto pSelf = this->shared_from_this();
        auto executor = m_stream.get_executor();
        beast::get_lowest_layer(m_stream).expires_never();
        m_context.api.SubmitBody(std::move(m_plan), std::move(m_parser->get().body()),
                                 [pSelf, executor](CHttpAnswer answer, std::shared_ptr<CJob> pWaitJob) {
                                     net::post(executor, [pSelf, answer = std::move(answer), pWaitJob]() mutable {
                                         pSelf->Guarded([&] { pSelf->OnPlayed(std::move(answer), pWaitJob); });
                                     });
                                 });
    }

    void OnPlayed(CHttpAnswer answer, const std::shared_ptr<CJob> &pWaitJob)
    {
        if (!pWaitJob) return Answer(std::move(answer));
        // The answer waits for the job, with no time limit, while the client stays.
        auto pSelf = this->shared_from_this();
        auto executor = m_stream.get_executor();
        WatchForHangUp();
        pWaitJob->OnFinished([pSelf, executor](const nlohmann::json &job) {
            net::post(executor, [pSelf, job] {
                if (!pSelf->m_bHungUp) pSelf->Answer(JsonAnswer(WaitedStatus(job), job));
            });
        });
    }

    // A waiting client that closes its end frees its connection at once; the job goes on.
    void WatchForHangUp()
    {
        m_bWaiting = true;
        auto &socket = beast::get_lowest_layer(m_stream).socket();
        socket.async_wait(tcp::socket::wait_read, [pSelf = this->shared_from_this()](beast::error_code ec) {
            if (!pSelf->m_bWaiting) return;
            auto &sock = beast::get_lowest_layer(pSelf->m_stream).socket();
            uint8_t nByte = 0;
            beast::error_code peekEc;
            size_t nPeeked = 0;
            if (!ec) {
                // The peek must not wait: after a wake-up with nothing to read it
                // would hold this thread, and the job's answer queued behind it.
                beast::error_code modeEc;
                sock.non_blocking(true, modeEc);
                nPeeked = sock.receive(net::buffer(&nByte, 1), tcp::socket::message_peek, peekEc);
                sock.non_blocking(false, modeEc);
                if (peekEc == net::error::would_block) return pSelf->WatchForHangUp();
            }
            if (!ec && !peekEc && nPeeked > 0) return;  // the next request, pipelined: it waits its turn
            pSelf->m_bHungUp = true;
            LogLine(pSelf->m_strMethod + " " + pSelf->m_strPath + " - 0 - (the client left before the job ended)" +
                    pSelf->TokenNote());
            sock.close(peekEc);
            pSelf->m_token.Release();
        });
    }

    void UpgradeToTalk()
    {
        CHttpAnswer refusal;
        std::shared_ptr<CTalkInput> pTalk = m_context.api.BeginTalk(m_plan, refusal);
        if (!pTalk) return Answer(std::move(refusal));
        StartTalk(
            std::move(m_stream), m_parser->release(),
            CTalkStart{std::move(m_token), std::move(pTalk), m_strPath, m_strTokenName,
                       HttpOf(*m_pConfig).nTalkUnreadMax, std::chrono::seconds(HttpOf(*m_pConfig).nTalkCloseWaitS)});
    }

    void Answer(CHttpAnswer answer)
    {
        m_bAnswered = true;
        m_bWaiting = false;
        const bool bComplete = m_parser && m_parser->is_done() && !m_bFailed;
        const auto &request = m_parser->get();
        auto pResponse = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(answer.nStatus), request.version() ? request.version() : 11);
        pResponse->set(http::field::content_type, answer.strContentType);
        pResponse->set("X-Content-Type-Options", "nosniff");
        for (const auto &header : answer.headers) pResponse->set(header.first, header.second);
        const bool bHead = request.method() == http::verb::head;
        pResponse->body() = bHead ? std::string() : std::move(answer.strBody);
        pResponse->prepare_payload();
        // Keep the connection only when the request was read whole.
        pResponse->keep_alive(bComplete && !bHead && request.keep_alive() && !m_context.api.ShuttingDown());
        m_pResponse = pResponse;
        beast::get_lowest_layer(m_stream).expires_after(BodyTime());
        http::async_write(m_stream, *pResponse,
                          beast::bind_front_handler(&CHttpSession::OnWrite, this->shared_from_this()));
    }

    void OnWrite(beast::error_code ec, size_t nBytes)
    {
        const auto elapsed = std::chrono::steady_clock::now() - m_start;
        char szMs[32];
        std::snprintf(szMs, sizeof szMs, "%.1f", std::chrono::duration<double, std::milli>(elapsed).count());
        LogLine(m_strMethod + " " + m_strPath + " " + std::to_string(m_pResponse->result_int()) + " " +
                std::to_string(m_pResponse->body().size()) + " " + szMs + TokenNote());
        (void)nBytes;
        const bool bKeep = !ec && m_pResponse->keep_alive() && !m_bFailed;
        m_pResponse.reset();
        if (bKeep) return ReadHeader();
        ShutdownSend(m_stream);
    }

    // The token's name in the request's log lines; never the token.
    std::string TokenNote() const { return m_strTokenName.empty() ? std::string() : " token=" + m_strTokenName; }

    Stream m_stream;
    CSessionContext &m_context;
    std::shared_ptr<const CGatewayConfig> m_pConfig;
    CConnectionToken m_token;
    beast::flat_buffer m_buffer;
    std::optional<CParser> m_parser;
    std::shared_ptr<http::response<http::string_body>> m_pResponse;
    std::shared_ptr<http::response<http::empty_body>> m_pContinue;
    CApi::CPlan m_plan;
    std::string m_strMethod;
    std::string m_strPath;
    std::string m_strTokenName;
    uint64_t m_nBodyReader = 0;  // in the context's body readers while the body arrives
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    // The last chunk's header: from here the trailer waits unparsed.
    std::function<void(std::uint64_t, std::string_view, beast::error_code &)> m_onChunkHeader =
        [this](std::uint64_t nSize, std::string_view, beast::error_code &) {
            if (nSize == 0) m_buffer.max_size(std::max<size_t>(kMaxHeaderBytes, m_buffer.size()));
        };
    bool m_bAnswered = false;
    bool m_bFailed = false;  // an exception: answer and close
    bool m_bHungUp = false;
    bool m_bWaiting = false;   // for a job, watching for the client to leave
    bool m_bStopRead = false;  // the gateway stopped while the body arrived
};

}  // namespace vsagw

#endif  // GATEWAY_HTTPSESSION_H
