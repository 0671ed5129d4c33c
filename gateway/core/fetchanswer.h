// How a fetch reads its server's answer, apart from sockets (the fetch and its
// fuzz target share it): what is not yet parsed waits in a buffer no larger
// than the header cap, so a status line, header, chunk size line (with its
// extensions) or trailer block that never ends stops there (Beast bounds
// neither extensions nor trailers of an answer); the body goes on into the
// parser's vector, bounded by the body cap.
#ifndef GATEWAY_FETCHANSWER_H
#define GATEWAY_FETCHANSWER_H

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <cstdint>
#include <optional>

#include "fetch.h"

namespace vsagw {

using CAnswerParser = boost::beast::http::response_parser<boost::beast::http::vector_body<uint8_t>>;

inline void PrepareAnswer(const CFetchLimits &limits, std::optional<boost::beast::flat_buffer> &buffer,
                          std::optional<CAnswerParser> &parser)
{
    buffer.emplace(limits.nMaxHeaderBytes);
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(limits.nMaxHeaderBytes));
    parser->body_limit(limits.nMaxBytes);
}

enum class AnswerCap { None, Body, Header };

// Which cap a read's error says was reached.
inline AnswerCap CapReached(const boost::beast::error_code &ec)
{
    namespace http = boost::beast::http;
    if (ec == http::error::body_limit) return AnswerCap::Body;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return AnswerCap::Header;
    return AnswerCap::None;
}

}  // namespace vsagw

#endif  // GATEWAY_FETCHANSWER_H
