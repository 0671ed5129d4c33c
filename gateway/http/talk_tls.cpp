/*
 * Starts a talk on a TLS connection: it builds the session in a shared pointer, as Run needs for
 * shared_from_this, and hands it the upgrade request.
 */
#include "sessions.h"
#include "talksession.h"

namespace vsagw {

void StartTalk(CTlsStream &&stream, CConnectionToken token, std::shared_ptr<CTalkLink> pLink,
               std::shared_ptr<CTalkRelay> pRelay, std::string strPath, const CTalkRequest &request,
               const CTalkOptions &options)
{
    auto pTalk = std::make_shared<CTalkSession<CTlsStream>>(std::move(stream), std::move(token), std::move(pLink),
                                                            std::move(pRelay), std::move(strPath), options);
    pTalk->Run(request);
}

}  // namespace vsagw
