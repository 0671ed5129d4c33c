// What a device's worker is doing, as one state machine: the worker reports
// each step as an event and the table in devicestate.cpp says where it leads.
// The states and events are drawn in docs/device-states.md.
//
// States (the name a client sees in brackets):
//   Idle (idle), Error (error: the last work failed), Unreachable
//   (unreachable: the last probe failed) are at rest, with no connection;
//   Waiting (waiting) for one of the library's instances; Connecting
//   (connecting); Playing (playing) a job's part; Talking (talking);
//   TalkDone (talking): the talk ended, the connection is still open;
//   TalkPaused (talking): the talk gave way to an alarm that has not started;
//   AlarmOverTalk (playing): an alarm plays while the talk waits paused;
//   Stopped (idle): the gateway stops the device, and nothing leads out.
// Events:
//   Wait, Connect: the worker waits for an instance, connects with one;
//   ConnectFailed; Play: a part starts or resumes; Talk: a new talk starts;
//   Pause: the talk gives way to an alarm; Resume: the paused talk goes on;
//   TalkEnd: the talk ended as asked; TalkFailed, PartFailed: the connection
//   failed under a talk, under a part; Done: the part ended and nothing else
//   waits; Withdraw: the work went before an instance came; Close: the
//   connection closed; ProbeOk, ProbeFailed: what a probe found; Stop.
// A pair the table does not name leaves the state as it is.
#ifndef GATEWAY_DEVICESTATE_H
#define GATEWAY_DEVICESTATE_H

namespace vsagw {

enum class DeviceState {
    Idle,
    Error,
    Unreachable,
    Waiting,
    Connecting,
    Playing,
    Talking,
    TalkDone,
    TalkPaused,
    AlarmOverTalk,
    Stopped
};

enum class DeviceEvent {
    Wait,
    Connect,
    ConnectFailed,
    Play,
    Talk,
    Pause,
    Resume,
    TalkEnd,
    TalkFailed,
    PartFailed,
    Done,
    Withdraw,
    Close,
    ProbeOk,
    ProbeFailed,
    Stop
};

// The one transition function.
DeviceState NextDeviceState(DeviceState eState, DeviceEvent eEvent);

// The name a client sees: "idle", "waiting", "connecting", "playing", "talking", "error", "unreachable".
const char *DeviceStateName(DeviceState eState);
// The names used in the table's documentation and its tests.
const char *DeviceStateId(DeviceState eState);
const char *DeviceEventName(DeviceEvent eEvent);

// Without a connection: what a probe may change.
bool AtRest(DeviceState eState);
// The worker has taken up the talk (it feeds it, or it waits paused for an alarm).
bool TalkTakenUp(DeviceState eState);
bool TalkPausedFor(DeviceState eState);

}  // namespace vsagw

#endif  // GATEWAY_DEVICESTATE_H
