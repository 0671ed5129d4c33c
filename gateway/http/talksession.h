// A talk over WebSocket: the socket's I/O alone. PCM messages go to the
// core's talk (CTalkInput), which converts and feeds the devices; the
// session reports the workers' events and acknowledges each binary message
// once its chunks are handed over.
#ifndef GATEWAY_TALKSESSION_H
#define GATEWAY_TALKSESSION_H

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device.h"
#include "log.h"
#include "resultcodes.h"
#include "sessions.h"
#include "stream.h"
#include "talkinput.h"

namespace vsagw {

namespace websocket = boost::beast::websocket;

// A message over this limit fails the read, and OnRead then ends the talk. 1 MiB holds 524288
// samples of 16 bits, about 65 seconds at 8 kHz.
constexpr size_t kMaxTalkMessageBytes = 1024 * 1024;

template <class Stream>
class CTalkSession : public std::enable_shared_from_this<CTalkSession<Stream>> {
public:
    CTalkSession(Stream &&stream, CTalkStart start) :
        m_ws(std::move(stream)), m_limitTimer(m_ws.get_executor()), m_start(std::move(start)), m_pTalk(m_start.pTalk),
        m_link(m_pTalk->Link()), m_startTime(std::chrono::steady_clock::now())
    {}

    ~CTalkSession()
    {
        m_pTalk->Detach();
        EndTalk("closed");
    }

    template <class Request>
    void Run(const Request &request)
    {
        beast::get_lowest_layer(m_ws).expires_never();
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_ws.read_message_max(kMaxTalkMessageBytes);
        std::weak_ptr<CTalkSession> pWeak = this->shared_from_this();
        auto executor = m_ws.get_executor();
        m_pTalk->Attach([pWeak, executor] {
            net::post(executor, [pWeak] {
                if (auto pSelf = pWeak.lock()) pSelf->OnEvents();
            });
        });
        m_ws.async_accept(request, beast::bind_front_handler(&CTalkSession::OnAccept, this->shared_from_this()));
    }

private:
    struct COutgoing {
        std::string strText;
        bool bClose = false;
        websocket::close_reason reason;
    };

    void OnAccept(beast::error_code ec)
    {
        m_bAccepted = !ec;
        if (ec) {
            LogLine("GET " + m_start.strPath + " 400 0 " + ElapsedMs() + " (WebSocket handshake: " + ec.message() +
                    ")" + TokenNote());
            EndTalk("handshake");
            return;
        }
        // While it waits for the workers nothing else holds the session, so it holds itself.
        m_pSelfWhileWaiting = this->shared_from_this();
        OnEvents();  // anything the workers said before the handshake ended
    }

    void OnEvents()
    {
        if (!m_bAccepted) return;
        for (const CTalkEvent &event : m_pTalk->TakeEvents()) OnEvent(event);
        if (!m_pTalk->Started() && !m_bClosing && m_pTalk->AllReported()) StartTalking();
        if (m_bClosing || (m_pTalk->Started() && !m_bAwaitingAck)) m_pSelfWhileWaiting.reset();
    }

    void OnEvent(const CTalkEvent &event)
    {
        switch (event.eKind) {
        case CTalkEvent::Ready:
            break;
        case CTalkEvent::Failed:
            SendError(event);
            if (m_pTalk->Started() && m_link.LiveDevices() == 0)
                Close(websocket::close_code::internal_error, "no device left");
            break;
        case CTalkEvent::Idle:
            if (m_bAwaitingAck) Acknowledge();
            break;
        case CTalkEvent::Stopped:
            Close(websocket::close_code::going_away, "the gateway is stopping");
            break;
        case CTalkEvent::Ended:
            EndBy(event.szReason);
            break;
        case CTalkEvent::Paused:
            Send({{"type", "paused"}, {"reason", event.szReason}, {"device", m_link.Device(event.nDevice).Name()}});
            break;
        case CTalkEvent::Resumed:
            Send({{"type", "resumed"}, {"device", m_link.Device(event.nDevice).Name()}});
            break;
        }
    }

    void StartTalking()
    {
        nlohmann::json devices = nlohmann::json::array();
        // Only the devices that hear the talk; the others had their error message.
        for (size_t i = 0; i < m_link.DeviceCount(); ++i)
            if (m_link.IsLive(i)) devices.push_back(m_link.Device(i).Name());
        if (m_link.LiveDevices() == 0) {
            Close(websocket::close_code::internal_error, "no device could be reached");
            return;
        }
        m_pTalk->Start();
        Send({{"type", "talking"}, {"devices", devices}});
        ReadNext();
        WatchLimits();
    }

    // A talk ends after max_talk_s, or talk_idle_s without audio (the core's
    // rule): a latched microphone does not hold the speaker for good; and a token a reload revoked ends it.
    // Checked four times a second.
    void WatchLimits()
    {
        m_limitTimer.expires_after(std::chrono::milliseconds(250));
        m_limitTimer.async_wait([pSelf = this->shared_from_this()](beast::error_code ec) {
            if (!ec) pSelf->CheckLimits();
        });
    }

    void CheckLimits()
    {
        if (m_bClosing || m_bEnded) return;
        if (const char *szReason = m_pTalk->LimitReached(std::chrono::steady_clock::now())) return EndBy(szReason);
        if (m_start.tokenInForce && !m_start.tokenInForce()) return EndRevoked();
        WatchLimits();
    }

    // A reload took the talk's token away (or changed what it may do): what it allowed ends, as a policy close.
    void EndRevoked()
    {
        if (m_bClosing) return;
        static const char *const kReason = "token-revoked";
        Send({{"type", "ended"}, {"reason", kReason}});
        EndTalk(kReason);
        Close(websocket::close_code::policy_error, kReason);
    }

    // Tells the client why, hands the devices what it sent, and closes normally.
    void EndBy(const char *szReason)
    {
        if (m_bClosing) return;
        Send({{"type", "ended"}, {"reason", szReason}});
        EndTalk(szReason);
        Close(websocket::close_code::normal, szReason);
    }

    void SendError(const CTalkEvent &event)
    {
        Send({{"type", "error"},
              {"device", m_link.Device(event.nDevice).Name()},
              {"code", event.nCode},
              {"name", ResultName(event.nCode)},
              {"message", ResultMessage(event.nCode)}});
    }

    // The next read starts only after the last message is handled and, for audio, acknowledged. So
    // one buffer is enough, and a client that sends faster than the workers take chunks is held
    // back by TCP instead of filling memory.
    void ReadNext()
    {
        if (m_bClosing) return;
        m_buffer.clear();
        m_ws.async_read(m_buffer, beast::bind_front_handler(&CTalkSession::OnRead, this->shared_from_this()));
    }

    void OnRead(beast::error_code ec, size_t)
    {
        if (ec) {
            EndTalk("closed");
            return;
        }
        // A fault in one message ends this talk alone.
        try {
            if (m_ws.got_text())
                HandleText();
            else
                HandleBinary();
        } catch (const std::exception &error) {
            LogLine("GET " + m_start.strPath + " talk failed: " + error.what() + TokenNote());
            Close(websocket::close_code::internal_error, "the gateway could not handle a message");
        }
    }

    void HandleText()
    {
        if (!m_pTalk->SetRate(TalkRateFromText(beast::buffers_to_string(m_buffer.data())))) {
            Send({{"type", "error"},
                  {"code", 400},
                  {"message", "the one text message allowed is a first {\"rate\": N}, N from 1000 to 384000"}});
            Close(websocket::close_code::bad_payload, "malformed text message");
            return;
        }
        ReadNext();
    }

    void HandleBinary()
    {
        const size_t nAwaited = m_pTalk->Feed(beast::buffers_to_string(m_buffer.data()));
        m_bAwaitingAck = true;
        m_pSelfWhileWaiting = this->shared_from_this();
        if (nAwaited == 0) Acknowledge();
    }

    void Acknowledge()
    {
        m_bAwaitingAck = false;
        m_pSelfWhileWaiting.reset();
        Send({{"type", "ack"},
              {"seq", m_pTalk->Messages()},
              {"bytes", m_pTalk->Bytes()},
              {"frames", m_pTalk->Frames()}});
        ReadNext();
    }

    // The talk ends once, with the first reason: the core sends what is left.
    void EndTalk(const char *szReason)
    {
        if (m_bEnded) return;
        m_bEnded = true;
        m_pTalk->End(szReason);
        if (m_bAccepted)
            LogLine("GET " + m_start.strPath + " 101 " + std::to_string(m_pTalk->Bytes()) + " " + ElapsedMs() +
                    " (talk, " + std::to_string(m_pTalk->Frames()) + " frames)" + TokenNote());
    }

    void Send(const nlohmann::json &message) { Queue({message.dump(), false, {}}); }

    void Close(websocket::close_code code, const char *szReason)
    {
        if (m_bClosing) return;
        m_bClosing = true;
        Queue({std::string(), true, websocket::close_reason(code, szReason)});
    }

    void Queue(COutgoing outgoing)
    {
        if (m_bCloseSent) return;
        if (!outgoing.bClose && m_outbox.size() >= m_start.nMaxUnread) return CloseUnread();
        m_outbox.push_back(std::move(outgoing));
        if (!m_bWriting) WriteNext();
    }

    // What waits unsent goes; the close follows the message in flight, and a
    // client that reads nothing at all is cut off after talk_close_wait_s.
    void CloseUnread()
    {
        while (m_outbox.size() > (m_bWriting ? 1u : 0u)) m_outbox.pop_back();
        m_bClosing = false;
        Close(websocket::close_code::policy_error, "the client does not read the gateway's messages");
        beast::get_lowest_layer(m_ws).expires_after(m_start.closeWait);
    }

    void WriteNext()
    {
        if (m_outbox.empty()) return;
        // Stays set until OnWritten, as the stream takes only one write or close at a time.
        m_bWriting = true;
        COutgoing &next = m_outbox.front();
        if (next.bClose) {
            m_bCloseSent = true;
            m_ws.async_close(next.reason, beast::bind_front_handler(&CTalkSession::OnClosed, this->shared_from_this()));
            return;
        }
        m_ws.text(true);
        m_ws.async_write(net::buffer(next.strText),
                         beast::bind_front_handler(&CTalkSession::OnWritten, this->shared_from_this()));
    }

    void OnClosed(beast::error_code ec) { OnWritten(ec, 0); }

    void OnWritten(beast::error_code ec, size_t)
    {
        m_bWriting = false;
        m_outbox.pop_front();
        if (ec) {
            m_outbox.clear();
            EndTalk("closed");
            return;
        }
        if (!m_bCloseSent) WriteNext();
    }

    std::string TokenNote() const
    {
        return m_start.strTokenName.empty() ? std::string() : " token=" + m_start.strTokenName;
    }

    std::string ElapsedMs() const
    {
        const auto elapsed = std::chrono::steady_clock::now() - m_startTime;
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }

    websocket::stream<Stream> m_ws;
    net::steady_timer m_limitTimer;
    CTalkStart m_start;  // holds the connection's token for the session's life
    const std::shared_ptr<CTalkInput> m_pTalk;
    CTalkLink &m_link;
    std::shared_ptr<CTalkSession> m_pSelfWhileWaiting;
    const std::chrono::steady_clock::time_point m_startTime;
    beast::flat_buffer m_buffer;
    std::deque<COutgoing> m_outbox;
    bool m_bAccepted = false;
    bool m_bAwaitingAck = false;
    bool m_bWriting = false;
    // Set when a close is decided; m_bCloseSent follows when its frame goes to the stream. Between
    // the two, messages queued earlier still leave.
    bool m_bClosing = false;
    bool m_bCloseSent = false;
    bool m_bEnded = false;
};

}  // namespace vsagw

#endif  // GATEWAY_TALKSESSION_H
