/*
 * Wraps the socket in a TLS stream using tls and runs an HTTP session on it.
 */
#include "httpsession.h"
#include "sessions.h"

namespace vsagw {

void StartTlsSession(tcp::socket socket, ssl::context &tls, CSessionContext &context, CConnectionToken token)
{
    std::make_shared<CHttpSession<CTlsStream>>(CTlsStream(std::move(socket), tls), context, std::move(token))->Run();
}

}  // namespace vsagw
