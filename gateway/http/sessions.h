// Starts the sessions of a connection. Each kind of stream has units of its
// own for HTTP and for talk: the Beast templates of one kind take minutes to
// compile, and separate units build side by side.
#ifndef GATEWAY_SESSIONS_H
#define GATEWAY_SESSIONS_H

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>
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
    const CGatewayConfig &config;
};

void StartPlainSession(tcp::socket socket, CSessionContext &context, CConnectionToken token);
void StartTlsSession(tcp::socket socket, ssl::context &tls, CSessionContext &context, CConnectionToken token);

// Hands an HTTP connection's stream over to a talk session, for each kind of stream.
using CTalkRequest = boost::beast::http::request<boost::beast::http::vector_body<uint8_t>>;
void StartTalk(CPlainStream &&stream, CConnectionToken token, std::shared_ptr<CTalkLink> pLink,
               std::shared_ptr<CTalkRelay> pRelay, std::string strPath, const CTalkRequest &request);
void StartTalk(CTlsStream &&stream, CConnectionToken token, std::shared_ptr<CTalkLink> pLink,
               std::shared_ptr<CTalkRelay> pRelay, std::string strPath, const CTalkRequest &request);

}  // namespace vsagw

#endif  // GATEWAY_SESSIONS_H
