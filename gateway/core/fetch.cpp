#include "fetch.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "fetchanswer.h"

namespace vsagw {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string Lower(std::string strText)
{
    // The cast to unsigned char matters: std::tolower is undefined for a negative char other than
    // EOF.
    for (char &c : strText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return strText;
}

// Whatever is not "https" gets 80, so the scheme must already be in lower case and checked.
uint16_t DefaultPort(const std::string &strScheme)
{
    return strScheme == "https" ? 443 : 80;
}

// The characters whose escaped and plain forms mean the same in a URL; NormaliseEscapes decodes
// these and leaves the others escaped.
bool IsUnreserved(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Returns 0 to 15, or -1 for anything but a hex digit: 'B' becomes 'b', which is 1 past 'a', so
// 11.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Escapes of unreserved characters decoded, the rest in upper case: two
// spellings of one resource become one. False on a broken escape.
bool NormaliseEscapes(const std::string &strIn, std::string &strOut)
{
    // Indexed by the two half-byte values, so an escape that stays is rewritten in upper case:
    // "%2f" gives 2 and 15 and comes out as "%2F".
    static const char kHex[] = "0123456789ABCDEF";
    strOut.clear();
    for (size_t i = 0; i < strIn.size(); ++i) {
        if (strIn[i] != '%') {
            strOut += strIn[i];
            continue;
        }
        // Both digits must lie inside the string: for "%4" the size is 2 and i + 2 is 2, so it is
        // refused before strIn[i + 2] is read.
        if (i + 2 >= strIn.size()) return false;
        const int nHigh = HexValue(strIn[i + 1]), nLow = HexValue(strIn[i + 2]);
        if (nHigh < 0 || nLow < 0) return false;
        const char c = static_cast<char>(nHigh * 16 + nLow);
        // Each escape is decoded once and its result is not looked at again: "%7e" becomes "~",
        // while "%2541" stays "%2541", since '%' itself is not unreserved.
        if (IsUnreserved(c)) {
            strOut += c;
        } else {
            strOut += '%';
            strOut += kHex[nHigh];
            strOut += kHex[nLow];
        }
        // Skips the two digits; the loop's own ++i steps over the '%'.
        i += 2;
    }
    return true;
}

// "." and ".." segments resolved, as a server would before serving the path.
std::string RemoveDotSegments(const std::string &strPath)
{
    // Works as a stack of segments: a plain one is pushed and ".." pops the last. The path must
    // start with '/', which ParseUrl sees to. "/a/b/../c" pushes a and b, pops b, pushes c and
    // gives "/a/c".
    std::vector<std::string> segments;
    size_t nPos = 1;  // past the leading '/'
    bool bTrailingSlash = false;
    // The bound is inclusive so that a trailing '/' yields one last empty segment: "/a/" gives "a"
    // and "", which join up again as "/a/".
    while (nPos <= strPath.size()) {
        const size_t nEnd = std::min(strPath.find('/', nPos), strPath.size());
        const std::string strSegment = strPath.substr(nPos, nEnd - nPos);
        const bool bLast = nEnd == strPath.size();
        if (strSegment == "..") {
            // A ".." at the root has nothing to pop and is dropped, so the result cannot climb
            // above "/".
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the very end stands for a directory, so the result keeps a closing
            // slash: "/a/b/.." becomes "/a/", not "/a".
            bTrailingSlash = bLast;
        } else if (strSegment == ".") {
            bTrailingSlash = bLast;
        } else {
            segments.push_back(strSegment);
            bTrailingSlash = false;
        }
        nPos = nEnd + 1;
    }
    std::string strOut;
    for (const std::string &strSegment : segments) strOut += "/" + strSegment;
    if (strOut.empty() || bTrailingSlash) strOut += "/";
    return strOut;
}

bool IsNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

bool ParseHost(const std::string &strAuthority, CUrl &url, std::string &strError)
{
    std::string strPort;
    if (!strAuthority.empty() && strAuthority.front() == '[') {
        const size_t nClose = strAuthority.find(']');
        boost::system::error_code ec;
        if (nClose != std::string::npos) net::ip::make_address_v6(strAuthority.substr(1, nClose - 1), ec);
        if (nClose == std::string::npos || ec) return strError = "the URL's IPv6 address is malformed", false;
        url.strHost = Lower(strAuthority.substr(0, nClose + 1));
        const std::string strRest = strAuthority.substr(nClose + 1);
        if (!strRest.empty() && strRest.front() != ':') return strError = "the URL's host is malformed", false;
        if (!strRest.empty()) strPort = strRest.substr(1);
    } else {
        const size_t nColon = strAuthority.find(':');
        url.strHost = Lower(strAuthority.substr(0, nColon));
        if (nColon != std::string::npos) strPort = strAuthority.substr(nColon + 1);
        // "name." is the same name; one spelling only.
        if (url.strHost.size() > 1 && url.strHost.back() == '.') url.strHost.pop_back();
        // Empty labels ("a..b", "a..") name nothing: refused, so that one host has one spelling.
        if (url.strHost.empty() || url.strHost.front() == '.' || url.strHost.back() == '.' ||
            url.strHost.find("..") != std::string::npos ||
            std::find_if_not(url.strHost.begin(), url.strHost.end(), IsNameChar) != url.strHost.end())
            return strError = "the URL's host must be a name or an IP address", false;
    }
    url.nPort = DefaultPort(url.strScheme);
    if (strPort.empty()) return true;
    if (strPort.size() > 5 || strPort.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(strPort) == 0 || std::stoul(strPort) > 65535)
        return strError = "the URL's port must be from 1 to 65535", false;
    url.nPort = static_cast<uint16_t>(std::stoul(strPort));
    return true;
}

}  // namespace

std::string CUrl::BareHost() const
{
    if (strHost.size() >= 2 && strHost.front() == '[') return strHost.substr(1, strHost.size() - 2);
    return strHost;
}

std::string CUrl::Authority() const
{
    // The scheme's own port is left out, so https with 443 gives "host" and with 8443 gives
    // "host:8443".
    return nPort == DefaultPort(strScheme) ? strHost : strHost + ":" + std::to_string(nPort);
}

std::string CUrl::Target() const
{
    return bHasQuery ? strPath + "?" + strQuery : strPath;
}

std::string CUrl::Text() const
{
    return strScheme + "://" + Authority() + Target();
}

std::string CUrl::Shown() const
{
    return strScheme + "://" + Authority() + strPath;
}

bool ParseUrl(const std::string &strText, CUrl &url, std::string &strError)
{
    url = CUrl();
    if (strText.size() > 4096) return strError = "the URL is longer than 4096 characters", false;
    for (const char c : strText)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '\\')
            return strError = "the URL holds a space, a backslash or a character outside ASCII", false;
    const size_t nScheme = strText.find("://");
    if (nScheme == std::string::npos) return strError = "the URL must start with http:// or https://", false;
    url.strScheme = Lower(strText.substr(0, nScheme));
    if (url.strScheme != "http" && url.strScheme != "https")
        return strError = "the URL must start with http:// or https://", false;
    std::string strRest = strText.substr(nScheme + 3);
    strRest = strRest.substr(0, strRest.find('#'));
    const size_t nAuthorityEnd = std::min(strRest.find_first_of("/?"), strRest.size());
    const std::string strAuthority = strRest.substr(0, nAuthorityEnd);
    if (strAuthority.find('@') != std::string::npos)
        return strError = "a URL with a user name or password (user@host) is refused", false;
    if (!ParseHost(strAuthority, url, strError)) return false;
    strRest = strRest.substr(nAuthorityEnd);
    const size_t nQuery = strRest.find('?');
    std::string strPath = strRest.substr(0, nQuery);
    if (strPath.empty()) strPath = "/";
    if (!NormaliseEscapes(strPath, url.strPath)) return strError = "the URL's path holds a broken % escape", false;
    // Escapes are in upper case by now.
    for (const char *szEscape : {"%2F", "%5C", "%00"})
        if (url.strPath.find(szEscape) != std::string::npos)
            return strError = "the URL's path holds an escaped '/', '\\' or NUL (%2F, %5C, %00)", false;
    url.strPath = RemoveDotSegments(url.strPath);
    url.bHasQuery = nQuery != std::string::npos;
    if (url.bHasQuery && !NormaliseEscapes(strRest.substr(nQuery + 1), url.strQuery))
        return strError = "the URL's query holds a broken % escape", false;
    return true;
}

// Compares normal forms, so url must come from ParseUrl. The query plays no part, an empty list
// allows nothing, and a prefix that does not parse is skipped and allows nothing either.
bool UrlAllowed(const CUrl &url, const std::vector<std::string> &prefixes)
{
    for (const std::string &strPrefix : prefixes) {
        CUrl prefix;
        std::string strError;
        if (!ParseUrl(strPrefix, prefix, strError)) continue;
        if (prefix.strScheme != url.strScheme || prefix.strHost != url.strHost || prefix.nPort != url.nPort) continue;
        const std::string &strWant = prefix.strPath;
        if (url.strPath.compare(0, strWant.size(), strWant) != 0) continue;
        // A plain string prefix is not enough: "/audio" must admit "/audio" and "/audio/a.wav" but
        // not "/audio2/a.wav". The sizes are compared first, so the index in the last test lies
        // inside url.strPath.
        if (url.strPath.size() == strWant.size() || strWant.back() == '/' || url.strPath[strWant.size()] == '/')
            return true;
    }
    return false;
}

bool IsFetchPrefix(const std::string &strText)
{
    CUrl url;
    std::string strError;
    // The '#' is looked for in the raw text because ParseUrl drops the fragment without a trace.
    return ParseUrl(strText, url, strError) && !url.bHasQuery && strText.find('#') == std::string::npos;
}

namespace {

// Other 3xx answers, such as 304, are not followed and end in OnRead as a failed status.
bool IsRedirect(unsigned nStatus)
{
    return nStatus == 301 || nStatus == 302 || nStatus == 303 || nStatus == 307 || nStatus == 308;
}

// Location resolved against the URL it came from.
std::string ResolveLocation(const CUrl &base, const std::string &strLocation)
{
    if (strLocation.find("://") != std::string::npos) return strLocation;
    if (strLocation.compare(0, 2, "//") == 0) return base.strScheme + ":" + strLocation;
    const std::string strOrigin = base.strScheme + "://" + base.Authority();
    if (!strLocation.empty() && strLocation.front() == '/') return strOrigin + strLocation;
    // A relative Location replaces what follows the last '/' of the base path: "c.wav" from
    // "/a/b.wav" gives "/a/c.wav". Dot segments left in the result are resolved when Redirect
    // parses it.
    return strOrigin + base.strPath.substr(0, base.strPath.rfind('/') + 1) + strLocation;
}

// Whole seconds are shown as such, 20000 as "20 s"; anything else stays in milliseconds, 1500 as
// "1500 ms".
std::string Seconds(std::chrono::milliseconds duration)
{
    const long long nMs = duration.count();
    return nMs % 1000 == 0 ? std::to_string(nMs / 1000) + " s" : std::to_string(nMs) + " ms";
}

}  // namespace

// What CFetcher and its ops share. An op holds a plain reference to it, which stays valid because
// Stop joins the thread before the object is destroyed.
struct CFetcher::CImpl {
    CImpl(std::vector<std::string> allowed, CFetchLimits limits) :
        pPolicy(std::make_shared<const CPolicy>(CPolicy{std::move(allowed), limits}))
    {
        // Loads OpenSSL's default certificate locations; verify_peer then makes a handshake fail
        // when the server's chain does not lead to one of them.
        tls.set_default_verify_paths();
        tls.set_verify_mode(net::ssl::verify_peer);
        // Started in the body, after every member is built, since the thread uses them at once.
        thread = std::thread([this] { io.run(); });
    }

    // What a reload may change; a fetch keeps the one it started with.
    struct CPolicy {
        std::vector<std::string> allowed;
        CFetchLimits limits;
    };
    std::shared_ptr<const CPolicy> Policy()
    {
        // Hands out a reference of its own, so the caller can go on reading the policy after the
        // lock is gone, even when Configure replaces it meanwhile.
        std::lock_guard<std::mutex> lock(mutex);
        return pPolicy;
    }

    std::shared_ptr<const CPolicy> pPolicy;  // under mutex
    net::io_context io{1};
    // Keeps io.run() from returning while no fetch is in progress; Stop resets it so that the
    // thread can end.
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
    net::ssl::context tls{net::ssl::context::tls_client};
    std::thread thread;
    std::mutex mutex;
    bool bStopped = false;
    // Under mutex. Counted from the moment Fetch accepts, so it includes ops that are posted but
    // not yet in running.
    size_t nRunning = 0;
    std::set<std::shared_ptr<CFetchOp>> running;  // only on the fetch thread
};

// One fetch and its redirects, on the fetch thread; every step is bounded by
// one deadline for the whole.
class CFetchOp : public std::enable_shared_from_this<CFetchOp> {
public:
    CFetchOp(CFetcher::CImpl &impl, std::shared_ptr<const CFetcher::CImpl::CPolicy> pPolicy, CUrl url, FetchDone done) :
        m_impl(impl), m_pPolicy(std::move(pPolicy)), m_url(std::move(url)), m_done(std::move(done)),
        m_resolver(impl.io), m_timer(impl.io)
    {}

    void Start()
    {
        // The set lets Stop find the op. The pending handlers hold references as well, so the op
        // outlives its removal from the set until the last of them has returned.
        m_impl.running.insert(shared_from_this());
        m_timer.expires_after(m_pPolicy->limits.timeout);
        // One timer serves the whole fetch and is not restarted on a redirect. End cancels it,
        // which brings the handler back with an error; if it had already expired, Fail finds the
        // fetch ended and does nothing.
        m_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->Fail(502, "the fetch of " + self->m_url.Shown() + " did not end within " +
                                Seconds(self->m_pPolicy->limits.timeout) + " (fetch_timeout_s)");
        });
        Connect();
    }

    // Ends the fetch with this outcome; what is still running is cancelled
    // and comes back to find it ended.
    void Fail(unsigned nStatus, const std::string &strError)
    {
        CFetchResult result;
        result.nStatus = nStatus;
        result.strError = strError;
        End(std::move(result));
    }

private:
    void Connect()
    {
        // Both streams are dropped first, since a redirect may switch between http and https;
        // OnConnected and WithStream tell the two cases apart by whether m_tls is set.
        m_plain.reset();
        m_tls.reset();
        // numeric_service says that the port is given in digits, so no service name is looked up.
        m_resolver.async_resolve(m_url.BareHost(), std::to_string(m_url.nPort), tcp::resolver::numeric_service,
                                 [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type found) {
                                     self->OnResolved(ec, std::move(found));
                                 });
    }

    void OnResolved(beast::error_code ec, tcp::resolver::results_type found)
    {
        // This test opens each handler of the chain: End closes the sockets but cannot take back a
        // completion already queued, and without the test a finished fetch would start its next
        // step.
        if (m_bEnded) return;
        if (ec) return Fail(502, "cannot resolve " + m_url.BareHost() + ": " + ec.message());
        auto onConnect = [self = shared_from_this()](beast::error_code ec2, const tcp::endpoint &) {
            self->OnConnected(ec2);
        };
        if (m_url.Tls()) {
            m_tls.emplace(m_impl.io, m_impl.tls);
            // Connects the TCP stream beneath TLS, trying the resolved endpoints in turn until one
            // accepts; the handshake follows in OnConnected.
            beast::get_lowest_layer(*m_tls).async_connect(found, onConnect);
        } else {
            m_plain.emplace(m_impl.io);
            m_plain->async_connect(found, onConnect);
        }
    }

    void OnConnected(beast::error_code ec)
    {
        if (m_bEnded) return;
        if (ec) return Fail(502, "cannot connect to " + m_url.Authority() + ": " + ec.message());
        if (!m_tls) return Send();
        // Has to be done before the handshake, which is when OpenSSL sends the server name and
        // checks the certificate against it.
        if (!CheckPeerAs(m_url.BareHost()))
            return Fail(502, "TLS with " + m_url.Authority() + " cannot be set up for this host name");
        m_tls->async_handshake(net::ssl::stream_base::client,
                               [self = shared_from_this()](beast::error_code ec2) { self->OnHandshake(ec2); });
    }

    // The certificate must name the host: its name (sent as SNI too) or its address.
    bool CheckPeerAs(const std::string &strHost)
    {
        SSL *pSsl = m_tls->native_handle();
        boost::system::error_code ec;
        net::ip::make_address(strHost, ec);
        // An address is matched against the certificate's IP entries and is not sent as SNI, which
        // carries host names only.
        if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(pSsl), strHost.c_str()) == 1;
        return SSL_set_tlsext_host_name(pSsl, strHost.c_str()) == 1 && SSL_set1_host(pSsl, strHost.c_str()) == 1;
    }

    void OnHandshake(beast::error_code ec)
    {
        if (m_bEnded) return;
        if (ec) {
            // When the certificate was the cause, the handshake's own error only says that
            // verification failed; the verify result says why, for example that it has expired.
            const long nVerify = SSL_get_verify_result(m_tls->native_handle());
            const std::string strWhy = nVerify != X509_V_OK
                                           ? std::string("certificate: ") + X509_verify_cert_error_string(nVerify)
                                           : ec.message();
            return Fail(502, "TLS with " + m_url.Authority() + " failed: " + strWhy);
        }
        Send();
    }

    // Runs fn on whichever stream is in use. Their types differ, so fn has to be a generic lambda;
    // exactly one of the two is set once Connect has got past resolving.
    template <class Fn>
    void WithStream(Fn fn)
    {
        if (m_tls) return fn(*m_tls);
        fn(*m_plain);
    }

    void Send()
    {
        // The request is a member because async_write only refers to it, and it must live until
        // OnSent runs. It is rebuilt for each hop of a redirect.
        m_request = {};
        m_request.method(http::verb::get);
        m_request.target(m_url.Target());
        m_request.version(11);
        m_request.set(http::field::host, m_url.Authority());
        m_request.set(http::field::user_agent, "vexan-gateway");
        m_request.set(http::field::accept, "*/*");
        // One connection carries one exchange; a redirect opens a new one even to the same host.
        m_request.set(http::field::connection, "close");
        WithStream([this](auto &stream) {
            http::async_write(stream, m_request,
                              [self = shared_from_this()](beast::error_code ec, size_t) { self->OnSent(ec); });
        });
    }

    void OnSent(beast::error_code ec)
    {
        if (m_bEnded) return;
        if (ec) return Fail(502, "sending the request to " + m_url.Authority() + " failed: " + ec.message());
        PrepareAnswer(m_pPolicy->limits, m_buffer, m_parser);
        WithStream([this](auto &stream) {
            http::async_read(stream, *m_buffer, *m_parser,
                             [self = shared_from_this()](beast::error_code ec2, size_t) { self->OnRead(ec2); });
        });
    }

    void OnRead(beast::error_code ec)
    {
        if (m_bEnded) return;
        // A server that closes without TLS's goodbye after a complete answer has said all it had.
        if (ec == net::ssl::error::stream_truncated && m_parser->is_done()) ec = {};
        const AnswerCap eCap = CapReached(ec);
        if (eCap == AnswerCap::Body)
            return Fail(413, "the audio at " + m_url.Shown() + " is larger than max_upload_mb (" +
                                 std::to_string(m_pPolicy->limits.nMaxBytes / (1024 * 1024)) + " MB)");
        if (eCap == AnswerCap::Header)
            return Fail(413, m_url.Authority() +
                                 " sent a status line and headers, a chunk's size line or trailers "
                                 "longer than fetch_max_header_kb (" +
                                 std::to_string(m_pPolicy->limits.nMaxHeaderBytes / 1024) + " KB)");
        if (ec) return Fail(502, "reading the answer from " + m_url.Authority() + " failed: " + ec.message());
        auto &response = m_parser->get();
        const unsigned nStatus = response.result_int();
        if (IsRedirect(nStatus)) return Redirect(std::string(response[http::field::location]));
        if (nStatus < 200 || nStatus > 299)
            return Fail(502, "the server answered " + std::to_string(nStatus) + " " + std::string(response.reason()) +
                                 " for " + m_url.Shown());
        CFetchResult result;
        result.bOk = true;
        result.body = std::move(response.body());
        End(std::move(result));
    }

    void Redirect(const std::string &strLocation)
    {
        if (strLocation.empty()) return Fail(502, m_url.Shown() + " redirects without a Location");
        // Counted before the comparison: with a limit of 5, five redirects are followed and the
        // sixth fails.
        if (++m_nRedirects > m_pPolicy->limits.nMaxRedirects)
            return Fail(502, "more than " + std::to_string(m_pPolicy->limits.nMaxRedirects) + " redirects from " +
                                 m_url.Shown());
        CUrl next;
        std::string strError;
        if (!ParseUrl(ResolveLocation(m_url, strLocation), next, strError))
            return Fail(502, m_url.Shown() + " redirects to an unusable URL: " + strError);
        // Tested on every hop against the policy the fetch started with, so an allowed server
        // cannot send the gateway outside the prefixes.
        if (!UrlAllowed(next, m_pPolicy->allowed))
            return Fail(403, m_url.Shown() + " redirects to " + next.Shown() + ", which fetch_allow does not list");
        // From here on the messages and the next relative Location refer to the new URL.
        m_url = std::move(next);
        Close();
        Connect();
    }

    void Close()
    {
        // The error codes are ignored: the socket may be closed already, and nothing is left to do
        // about a failure.
        beast::error_code ec;
        if (m_plain) m_plain->socket().close(ec);
        if (m_tls) beast::get_lowest_layer(*m_tls).socket().close(ec);
    }

    // The one way out for success, failure, time-out and stop. The first call wins and later ones
    // return at once, which is what makes done run no more than once.
    void End(CFetchResult result)
    {
        if (m_bEnded) return;
        m_bEnded = true;
        m_timer.cancel();
        m_resolver.cancel();
        Close();
        {
            // The place is given back before done runs, so done can start another fetch in it. The
            // lock must be gone by then, because Fetch takes the same mutex.
            std::lock_guard<std::mutex> lock(m_impl.mutex);
            --m_impl.nRunning;
        }
        FetchDone done = std::move(m_done);
        // Last: done may hand the audio on, and this op may go with the set's reference.
        auto self = shared_from_this();
        m_impl.running.erase(self);
        done(std::move(result));
    }

    CFetcher::CImpl &m_impl;
    const std::shared_ptr<const CFetcher::CImpl::CPolicy> m_pPolicy;
    CUrl m_url;
    FetchDone m_done;
    tcp::resolver m_resolver;
    net::steady_timer m_timer;
    std::optional<beast::tcp_stream> m_plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> m_tls;
    std::optional<beast::flat_buffer> m_buffer;
    http::request<http::empty_body> m_request;
    std::optional<CAnswerParser> m_parser;
    unsigned m_nRedirects = 0;
    bool m_bEnded = false;
};

CFetcher::CFetcher(std::vector<std::string> allowed, CFetchLimits limits) :
    m_pImpl(std::make_unique<CImpl>(std::move(allowed), limits))
{}

CFetcher::~CFetcher()
{
    Stop();
}

bool CFetcher::Check(const std::string &strUrl, CUrl &url, std::string &strError,
                     const std::vector<std::string> &alsoAllowed) const
{
    if (!ParseUrl(strUrl, url, strError)) return false;
    const std::shared_ptr<const CImpl::CPolicy> pPolicy = m_pImpl->Policy();
    if (UrlAllowed(url, pPolicy->allowed) || UrlAllowed(url, alsoAllowed)) return true;
    strError = pPolicy->allowed.empty() ? "playing from a URL is off: fetch_allow lists no URL prefix"
                                        : url.Shown() + " is not under any fetch_allow prefix";
    return false;
}

void CFetcher::Configure(std::vector<std::string> allowed, CFetchLimits limits)
{
    // Built before the lock is taken. After the swap this pointer holds the old policy and, being
    // declared before the lock, lets go of it only once the mutex is free.
    auto pPolicy = std::make_shared<const CImpl::CPolicy>(CImpl::CPolicy{std::move(allowed), limits});
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    m_pImpl->pPolicy.swap(pPolicy);
}

void CFetcher::Fetch(const CUrl &url, const std::vector<std::string> &alsoAllowed, FetchDone done)
{
    const char *szBusy = nullptr;
    std::shared_ptr<const CImpl::CPolicy> pPolicy;
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutex);
        pPolicy = m_pImpl->pPolicy;
        if (m_pImpl->bStopped)
            szBusy = "the gateway is shutting down";
        else if (m_pImpl->nRunning >= pPolicy->limits.nMaxAtOnce)
            szBusy = "too many fetches in progress";
        else
            ++m_pImpl->nRunning;
    }
    if (szBusy != nullptr) {
        CFetchResult result;
        result.nStatus = 503;
        result.strError = szBusy;
        return done(std::move(result));
    }
    if (!alsoAllowed.empty()) {
        CImpl::CPolicy widened = *pPolicy;
        widened.allowed.insert(widened.allowed.end(), alsoAllowed.begin(), alsoAllowed.end());
        pPolicy = std::make_shared<const CImpl::CPolicy>(std::move(widened));
    }
    auto pOp = std::make_shared<CFetchOp>(*m_pImpl, std::move(pPolicy), url, std::move(done));
    net::post(m_pImpl->io, [pOp] { pOp->Start(); });
}

// Must not be called from done: that runs on the fetch thread, which cannot join itself. The flag
// turns a later call, such as the destructor's, into a plain return.
void CFetcher::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutex);
        if (m_pImpl->bStopped) return;
        m_pImpl->bStopped = true;
    }
    // After every Start already posted: the thread runs them in order.
    net::post(m_pImpl->io, [impl = m_pImpl.get()] {
        // Iterates over a copy, since each Fail reaches End, which erases the op from the original
        // set.
        const std::set<std::shared_ptr<CFetchOp>> running = impl->running;
        for (const auto &pOp : running) pOp->Fail(503, "the gateway is shutting down");
    });
    // Without the guard, run() returns once the last cancelled handler has been delivered, and the
    // join then completes.
    m_pImpl->work.reset();
    if (m_pImpl->thread.joinable()) m_pImpl->thread.join();
}

}  // namespace vsagw
