/*
 * Moves a TLS stream into a talk session and returns without waiting.
 */
#include "sessions.h"
#include "talksession.h"

namespace vsagw {

void StartTalk(CTlsStream &&stream, const CTalkRequest &request, CTalkStart start)
{
    std::make_shared<CTalkSession<CTlsStream>>(std::move(stream), std::move(start))->Run(request);
}

}  // namespace vsagw
