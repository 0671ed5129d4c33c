#include "devicestate.h"

#include <iterator>

namespace vsagw {

namespace {

using S = DeviceState;
using E = DeviceEvent;

struct CTransition {
    S eFrom;
    E eEvent;
    S eTo;
};

// Every move of the machine. Stop leads from any state to Stopped, and
// nothing leads out of it; those rows are not written out.
static const CTransition kTransitions[] = {
    // At rest: work takes the device out of it; a probe says whether it can be reached.
    {S::Idle, E::Wait, S::Waiting},
    {S::Idle, E::Connect, S::Connecting},
    {S::Idle, E::ProbeFailed, S::Unreachable},
    // New work on a connection still open after the last part ended.
    {S::Idle, E::Play, S::Playing},
    {S::Idle, E::Talk, S::Talking},
    {S::Error, E::Wait, S::Waiting},
    {S::Error, E::Connect, S::Connecting},
    {S::Error, E::Withdraw, S::Idle},
    {S::Error, E::ProbeFailed, S::Unreachable},
    {S::Unreachable, E::Wait, S::Waiting},
    {S::Unreachable, E::Connect, S::Connecting},
    {S::Unreachable, E::Withdraw, S::Idle},
    {S::Unreachable, E::ProbeOk, S::Idle},

    {S::Waiting, E::Connect, S::Connecting},
    {S::Waiting, E::Withdraw, S::Idle},

    {S::Connecting, E::ConnectFailed, S::Error},
    {S::Connecting, E::Play, S::Playing},
    {S::Connecting, E::Talk, S::Talking},
    {S::Connecting, E::Close, S::Idle},

    // A talk waiting for the device takes over once the part in hand pauses or ends.
    {S::Playing, E::Talk, S::Talking},
    {S::Playing, E::PartFailed, S::Error},
    {S::Playing, E::Done, S::Idle},
    {S::Playing, E::Close, S::Idle},

    {S::Talking, E::Pause, S::TalkPaused},
    {S::Talking, E::TalkEnd, S::TalkDone},
    {S::Talking, E::TalkFailed, S::Error},
    {S::Talking, E::Close, S::Idle},

    {S::TalkDone, E::Play, S::Playing},
    {S::TalkDone, E::Talk, S::Talking},
    {S::TalkDone, E::Close, S::Idle},

    // The alarms play; the paused talk then goes on, or ends with their connection.
    {S::TalkPaused, E::Play, S::AlarmOverTalk},
    {S::TalkPaused, E::Resume, S::Talking},
    {S::TalkPaused, E::TalkFailed, S::Error},
    {S::TalkPaused, E::Close, S::Idle},
    {S::AlarmOverTalk, E::Resume, S::Talking},
    {S::AlarmOverTalk, E::TalkFailed, S::Error},
    {S::AlarmOverTalk, E::Close, S::Idle},
};

struct CStateNames {
    S eState;
    const char *szShown;
    const char *szId;
};

static const CStateNames kStateNames[] = {
    {S::Idle, "idle", "Idle"},
    {S::Error, "error", "Error"},
    {S::Unreachable, "unreachable", "Unreachable"},
    {S::Waiting, "waiting", "Waiting"},
    {S::Connecting, "connecting", "Connecting"},
    {S::Playing, "playing", "Playing"},
    {S::Talking, "talking", "Talking"},
    {S::TalkDone, "talking", "TalkDone"},
    {S::TalkPaused, "talking", "TalkPaused"},
    {S::AlarmOverTalk, "playing", "AlarmOverTalk"},
    {S::Stopped, "idle", "Stopped"},
};

struct CEventName {
    E eEvent;
    const char *szName;
};

static const CEventName kEventNames[] = {
    {E::Wait, "Wait"},
    {E::Connect, "Connect"},
    {E::ConnectFailed, "ConnectFailed"},
    {E::Play, "Play"},
    {E::Talk, "Talk"},
    {E::Pause, "Pause"},
    {E::Resume, "Resume"},
    {E::TalkEnd, "TalkEnd"},
    {E::TalkFailed, "TalkFailed"},
    {E::PartFailed, "PartFailed"},
    {E::Done, "Done"},
    {E::Withdraw, "Withdraw"},
    {E::Close, "Close"},
    {E::ProbeOk, "ProbeOk"},
    {E::ProbeFailed, "ProbeFailed"},
    {E::Stop, "Stop"},
};

const CStateNames *NamesOf(S eState)
{
    for (const CStateNames &names : kStateNames)
        if (names.eState == eState) return &names;
    return nullptr;
}

}  // namespace

DeviceState NextDeviceState(DeviceState eState, DeviceEvent eEvent)
{
    if (eState == S::Stopped || eEvent == E::Stop) return S::Stopped;
    for (const CTransition &transition : kTransitions)
        if (transition.eFrom == eState && transition.eEvent == eEvent) return transition.eTo;
    return eState;
}

const char *DeviceStateName(DeviceState eState)
{
    const CStateNames *pNames = NamesOf(eState);
    return pNames ? pNames->szShown : "error";
}

const char *DeviceStateId(DeviceState eState)
{
    const CStateNames *pNames = NamesOf(eState);
    return pNames ? pNames->szId : "?";
}

const char *DeviceEventName(DeviceEvent eEvent)
{
    for (const CEventName &name : kEventNames)
        if (name.eEvent == eEvent) return name.szName;
    return "?";
}

bool AtRest(DeviceState eState)
{
    return eState == S::Idle || eState == S::Error || eState == S::Unreachable;
}

bool TalkTakenUp(DeviceState eState)
{
    return eState == S::Talking || TalkPausedFor(eState);
}

bool TalkPausedFor(DeviceState eState)
{
    return eState == S::TalkPaused || eState == S::AlarmOverTalk;
}

}  // namespace vsagw
