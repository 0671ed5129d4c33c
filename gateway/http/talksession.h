// A talk over WebSocket: PCM in, whole chunks out to the devices' workers,
// an acknowledgement per binary message once its chunks are handed over.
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

#include "audioinput.h"
#include "device.h"
#include "log.h"
#include "resultcodes.h"
#include "sessions.h"
#include "stream.h"
#include "talk.h"
#include "talkrelay.h"
#include "pcm.h"

namespace vsagw {

namespace websocket = boost::beast::websocket;

constexpr size_t kMaxTalkMessageBytes = 1024 * 1024;

template <class Stream>
class CTalkSession : public std::enable_shared_from_this<CTalkSession<Stream>> {
public:
    CTalkSession(Stream &&stream, CConnectionToken token, std::shared_ptr<CTalkLink> pLink,
                 std::shared_ptr<CTalkRelay> pRelay, std::string strPath, CTalkOptions options) :
        m_ws(std::move(stream)),
        m_limitTimer(m_ws.get_executor()), m_token(std::move(token)), m_pLink(std::move(pLink)),
        m_pRelay(std::move(pRelay)), m_strPath(std::move(strPath)), m_options(std::move(options)),
        m_start(std::chrono::steady_clock::now())
    {
        std::string strError;
        m_converter.Init(vsatool::kDeviceRate, 1, 0.0, strError);
    }

    ~CTalkSession()
    {
        m_pRelay->Detach();
        EndTalk();
    }

    template <class Request>
    void Run(const Request &request)
    {
        beast::get_lowest_layer(m_ws).expires_never();
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_ws.read_message_max(kMaxTalkMessageBytes);
        std::weak_ptr<CTalkSession> pWeak = this->shared_from_this();
        auto executor = m_ws.get_executor();
        m_pRelay->Attach([pWeak, executor] {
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
            LogLine("GET " + m_strPath + " 400 0 " + ElapsedMs() + " (WebSocket handshake: " + ec.message() + ")" +
                    TokenNote());
            EndTalk();
            return;
        }
        // While it waits for the workers nothing else holds the session, so it holds itself.
        m_pSelfWhileWaiting = this->shared_from_this();
        OnEvents();  // anything the workers said before the handshake ended
    }

    void OnEvents()
    {
        if (!m_bAccepted) return;
        for (const CTalkEvent &event : m_pLink->TakeEvents()) OnEvent(event);
        if (!m_bTalking && !m_bClosing && m_nReported == m_pLink->DeviceCount()) StartTalking();
        if (m_bClosing || (m_bTalking && !m_bAwaitingAck)) m_pSelfWhileWaiting.reset();
    }

    void OnEvent(const CTalkEvent &event)
    {
        switch (event.eKind) {
        case CTalkEvent::Ready:
            ++m_nReported;
            break;
        case CTalkEvent::Failed:
            if (!m_bTalking) ++m_nReported;
            SendError(event);
            if (m_bTalking && m_pLink->LiveDevices() == 0)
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
            ++m_nPaused;
            Send({{"type", "paused"}, {"reason", event.szReason}, {"device", m_pLink->Device(event.nDevice).Name()}});
            break;
        case CTalkEvent::Resumed:
            if (m_nPaused > 0) --m_nPaused;
            m_lastAudio = std::chrono::steady_clock::now();  // a client told to wait is not idle
            Send({{"type", "resumed"}, {"device", m_pLink->Device(event.nDevice).Name()}});
            break;
        }
    }

    void StartTalking()
    {
        nlohmann::json devices = nlohmann::json::array();
        // Only the devices that hear the talk; the others had their error message.
        for (size_t i = 0; i < m_pLink->DeviceCount(); ++i)
            if (m_pLink->IsLive(i)) devices.push_back(m_pLink->Device(i).Name());
        if (m_pLink->LiveDevices() == 0) {
            Close(websocket::close_code::internal_error, "no device could be reached");
            return;
        }
        m_bTalking = true;
        m_talkStart = m_lastAudio = std::chrono::steady_clock::now();
        Send({{"type", "talking"}, {"devices", devices}});
        ReadNext();
        WatchLimits();
    }

    // A talk ends after max_talk_s, or talk_idle_s without audio: a latched
    // microphone does not hold the speaker for good. Checked four times a second.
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
        const auto now = std::chrono::steady_clock::now();
        if (now - m_talkStart >= m_pLink->MaxTalk()) return EndBy("max-talk");
        if (m_nPaused == 0 && now - m_lastAudio >= m_pLink->IdleLimit()) return EndBy("idle");
        WatchLimits();
    }

    // Tells the client why, hands the devices what it sent, and closes normally.
    void EndBy(const char *szReason)
    {
        if (m_bClosing) return;
        Send({{"type", "ended"}, {"reason", szReason}});
        EndTalk();
        Close(websocket::close_code::normal, szReason);
    }

    void SendError(const CTalkEvent &event)
    {
        Send({{"type", "error"},
              {"device", m_pLink->Device(event.nDevice).Name()},
              {"code", event.nCode},
              {"name", ResultName(event.nCode)},
              {"message", ResultMessage(event.nCode)}});
    }

    void ReadNext()
    {
        if (m_bClosing) return;
        m_buffer.clear();
        m_ws.async_read(m_buffer, beast::bind_front_handler(&CTalkSession::OnRead, this->shared_from_this()));
    }

    void OnRead(beast::error_code ec, size_t)
    {
        if (ec) {
            EndTalk();
            return;
        }
        // A fault in one message ends this talk alone.
        try {
            if (m_ws.got_text())
                HandleText();
            else
                HandleBinary();
        } catch (const std::exception &error) {
            LogLine("GET " + m_strPath + " talk failed: " + error.what() + TokenNote());
            Close(websocket::close_code::internal_error, "the gateway could not handle a message");
        }
    }

    void HandleText()
    {
        const uint32_t nRate = TalkRateFromText(beast::buffers_to_string(m_buffer.data()));
        std::string strError;
        if (m_nSeq > 0 || m_bGotRate || nRate == 0 ||
            !m_converter.Init(nRate, 1, 0.0, strError, vsatool::CPcmConverter::Resampling::LowDelay)) {
            Send({{"type", "error"},
                  {"code", 400},
                  {"message", "the one text message allowed is a first {\"rate\": N}, N from 1000 to 384000"}});
            Close(websocket::close_code::bad_payload, "malformed text message");
            return;
        }
        m_bGotRate = true;
        ReadNext();
    }

    void HandleBinary()
    {
        const std::vector<int16_t> samples = TakeSamples();
        std::vector<int16_t> converted;
        m_converter.PushInt16(samples.data(), samples.size(), converted);
        m_chunker.PushSamples(converted.data(), converted.size());
        ++m_nSeq;
        m_lastAudio = std::chrono::steady_clock::now();
        const std::vector<CChunk> chunks = TakeChunks(false);
        m_nFrames += chunks.size();
        m_bAwaitingAck = true;
        m_pSelfWhileWaiting = this->shared_from_this();
        if (chunks.empty() || m_pLink->Push(chunks) == 0) Acknowledge();
    }

    // The message's bytes as samples; an odd byte waits for the next message.
    std::vector<int16_t> TakeSamples()
    {
        std::vector<uint8_t> bytes;
        if (m_bOddByte) bytes.push_back(m_nOddByte);
        const std::string strData = beast::buffers_to_string(m_buffer.data());
        m_nBytes += strData.size();
        bytes.insert(bytes.end(), strData.begin(), strData.end());
        m_bOddByte = bytes.size() % 2 != 0;
        if (m_bOddByte) {
            m_nOddByte = bytes.back();
            bytes.pop_back();
        }
        std::vector<int16_t> samples(bytes.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = vsatool::SampleFromBytes(&bytes[2 * i]);
        return samples;
    }

    std::vector<CChunk> TakeChunks(bool bPadLast)
    {
        std::vector<CChunk> chunks;
        for (;;) {
            auto pChunk = std::make_shared<std::vector<uint8_t>>(vsatool::kFrameBytes);
            const bool bGot = bPadLast ? m_chunker.TakePadded(pChunk->data()) : m_chunker.TakeChunk(pChunk->data());
            if (!bGot) break;
            chunks.push_back(std::move(pChunk));
        }
        return chunks;
    }

    void Acknowledge()
    {
        m_bAwaitingAck = false;
        m_pSelfWhileWaiting.reset();
        Send({{"type", "ack"}, {"seq", m_nSeq}, {"bytes", m_nBytes}, {"frames", m_nFrames}});
        ReadNext();
    }

    // The stream's end: the resampler's tail and the last chunk, padded with silence.
    void EndTalk()
    {
        if (m_bEnded) return;
        m_bEnded = true;
        if (m_bTalking) {
            std::vector<int16_t> tail;
            m_converter.Finish(tail);
            m_chunker.PushSamples(tail.data(), tail.size());
            const std::vector<CChunk> chunks = TakeChunks(true);
            m_nFrames += chunks.size();
            if (!chunks.empty()) m_pLink->Push(chunks);
        }
        m_pLink->End();
        if (m_bAccepted)
            LogLine("GET " + m_strPath + " 101 " + std::to_string(m_nBytes) + " " + ElapsedMs() + " (talk, " +
                    std::to_string(m_nFrames) + " frames)" + TokenNote());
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
        if (!outgoing.bClose && m_outbox.size() >= m_options.nMaxUnread) return CloseUnread();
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
        beast::get_lowest_layer(m_ws).expires_after(m_options.closeWait);
    }

    void WriteNext()
    {
        if (m_outbox.empty()) return;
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
            EndTalk();
            return;
        }
        if (!m_bCloseSent) WriteNext();
    }

    std::string TokenNote() const
    {
        return m_options.strTokenName.empty() ? std::string() : " token=" + m_options.strTokenName;
    }

    std::string ElapsedMs() const
    {
        const auto elapsed = std::chrono::steady_clock::now() - m_start;
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }

    websocket::stream<Stream> m_ws;
    net::steady_timer m_limitTimer;
    std::chrono::steady_clock::time_point m_talkStart;
    std::chrono::steady_clock::time_point m_lastAudio;
    CConnectionToken m_token;
    std::shared_ptr<CTalkLink> m_pLink;
    std::shared_ptr<CTalkRelay> m_pRelay;
    std::shared_ptr<CTalkSession> m_pSelfWhileWaiting;
    const std::string m_strPath;
    const CTalkOptions m_options;
    const std::chrono::steady_clock::time_point m_start;
    beast::flat_buffer m_buffer;
    std::deque<COutgoing> m_outbox;
    vsatool::CPcmConverter m_converter;
    vsatool::CChunker m_chunker;
    size_t m_nReported = 0;
    size_t m_nPaused = 0;  // devices giving way to an alarm
    uint64_t m_nSeq = 0;
    uint64_t m_nBytes = 0;
    uint64_t m_nFrames = 0;
    uint8_t m_nOddByte = 0;
    bool m_bOddByte = false;
    bool m_bAccepted = false;
    bool m_bTalking = false;
    bool m_bAwaitingAck = false;
    bool m_bGotRate = false;
    bool m_bWriting = false;
    bool m_bClosing = false;
    bool m_bCloseSent = false;
    bool m_bEnded = false;
};

}  // namespace vsagw

#endif  // GATEWAY_TALKSESSION_H
