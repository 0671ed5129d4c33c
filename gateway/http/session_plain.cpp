/*
 * Wraps the socket in a plain stream and runs an HTTP session on it.
 */
#include "httpsession.h"
#include "sessions.h"

namespace vsagw {

void StartPlainSession(tcp::socket socket, CSessionContext &context, CConnectionToken token)
{
    std::make_shared<CHttpSession<CPlainStream>>(CPlainStream(std::move(socket)), context, std::move(token))->Run();
}

}  // namespace vsagw
