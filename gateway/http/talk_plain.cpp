/*
 * Runs a talk over plain TCP; its pending handlers keep the session alive.
 */
#include "sessions.h"
#include "talksession.h"

namespace vsagw {

void StartTalk(CPlainStream &&stream, const CTalkRequest &request, CTalkStart start)
{
    std::make_shared<CTalkSession<CPlainStream>>(std::move(stream), std::move(start))->Run(request);
}

}  // namespace vsagw
