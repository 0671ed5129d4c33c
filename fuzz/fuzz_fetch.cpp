// The fetch apart from sockets: any bytes as a URL, and as a server's answer
// read the way a fetch reads it (the buffer and limits of fetchanswer.h) in
// pieces of sizes the input picks. A URL that parses is in its normal form
// (parsing its text again gives the same) and its path holds no escaped '/',
// '\' or NUL; an answer never holds more unparsed bytes than the header cap
// nor a body over the body cap.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstring>
#include <string>

#include "fetch.h"
#include "fetchanswer.h"
#include "fuzz/fuzzinput.h"

namespace {

using namespace vsagw;
namespace http = boost::beast::http;

void CheckUrl(const std::string &strText)
{
    CUrl url;
    std::string strError;
    if (!ParseUrl(strText, url, strError)) {
        FUZZ_CHECK(!strError.empty());
        return;
    }
    for (const char *szEscape : {"%2F", "%5C", "%00"}) FUZZ_CHECK(url.strPath.find(szEscape) == std::string::npos);
    FUZZ_CHECK(url.Shown().find('?') == std::string::npos);
    CUrl again;
    FUZZ_CHECK(ParseUrl(url.Text(), again, strError));
    FUZZ_CHECK(again.Text() == url.Text());
}

// As Beast's read loop does: take what fits, parse what can be, keep the rest;
// the end of the input is the server's close.
void ReadAnswer(CFuzzInput &input)
{
    CFetchLimits limits;
    limits.nMaxHeaderBytes = 1024 + input.Byte() * 16;
    limits.nMaxBytes = 4096 + input.U16();
    std::optional<boost::beast::flat_buffer> buffer;
    std::optional<CAnswerParser> parser;
    PrepareAnswer(limits, buffer, parser);
    boost::beast::error_code ec;
    while (!parser->is_done() && !input.Empty()) {
        if (buffer->size() == buffer->max_size()) {
            ec = http::error::buffer_overflow;
            break;
        }
        const size_t nPiece =
            std::min<size_t>({size_t{1} + input.Byte(), input.Remaining(), buffer->max_size() - buffer->size()});
        if (nPiece == 0) break;  // Beast never parses an empty read
        auto room = buffer->prepare(nPiece);
        input.Bytes(room.data(), nPiece);
        buffer->commit(nPiece);
        buffer->consume(parser->put(buffer->data(), ec));
        if (ec == http::error::need_more) ec = {};
        if (ec) break;
        FUZZ_CHECK(buffer->size() <= limits.nMaxHeaderBytes);
    }
    // The server closed: an answer whose body runs to the end is done then.
    if (!ec && !parser->is_done()) parser->put_eof(ec);
    if (ec == http::error::body_limit) FUZZ_CHECK(CapReached(ec) == AnswerCap::Body);
    FUZZ_CHECK(parser->get().body().size() <= limits.nMaxBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    CheckUrl(std::string(reinterpret_cast<const char *>(pData), nSize));
    CFuzzInput input(pData, nSize);
    ReadAnswer(input);
    return 0;
}
