// The exported handle table and the settings, as a host sees them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VexanSendAudio.h"
#include "hostsession.h"
#include "loopdevice.h"
#include "network/nettransport.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

// Checks, through the exported calls alone, which handles the table accepts and hands out and
// which settings an instance keeps. The table is shared by the whole process, so the fixture
// destroys every handle from 1 to SA_MAX_INSTANCES before and after each of its tests, which lets
// them expect fixed numbers such as 1 for the first creation. The settings table test works
// without the fixture, with an instance of its own per row. It reads stored settings back
// indirectly, by connecting to one of two loopback devices and comparing the login received and
// the shared link time-out.
class HandleTable : public ::testing::Test {
protected:
    void SetUp() override { DestroyAll(); }
    void TearDown() override { DestroyAll(); }
    // Needs no record of which handles are live, because destroying an empty slot within the range
    // also succeeds.
    static void DestroyAll()
    {
        for (int32_t h = 1; h <= SA_MAX_INSTANCES; ++h) {
            VexanSendAudio_Destroy(h);
        }
    }
    static int32_t Create()
    {
        // No valid handle is negative, so a creation that reports success without writing the
        // handle shows up in the caller's comparison. The check is an EXPECT because gtest's fatal
        // assertions cannot be used in a function that returns a value.
        int32_t nHandle = -7;
        EXPECT_EQ(VexanSendAudio_Create(&nHandle), SA_OK);
        return nHandle;
    }
};

// The build passes the project version it was configured with.
TEST(Version, IsTheConfiguredProjectVersion)
{
    // Starts at -1 so that a field left unwritten cannot pass for a configured number, not even
    // for 0.
    VEXAN_SENDAUDIO_VERSION version{-1, -1, -1, -1};
    EXPECT_EQ(VexanSendAudio_GetVersion(nullptr), -1);
    ASSERT_EQ(VexanSendAudio_GetVersion(&version), SA_OK);
    EXPECT_EQ(version.nMajor, VSA_CONFIGURED_VERSION_MAJOR);
    EXPECT_EQ(version.nMinor, VSA_CONFIGURED_VERSION_MINOR);
    EXPECT_EQ(version.nRevision, VSA_CONFIGURED_VERSION_PATCH);
    EXPECT_EQ(version.nBuild, VSA_CONFIGURED_VERSION_TWEAK);
}

TEST_F(HandleTable, InvalidHandlesAreRefusedByEveryFunction)
{
    // A real buffer, since a null one is refused with the same code and would hide whether the
    // handle was checked. The other arguments below are well formed for the same reason.
    uint8_t pcm[4] = {};
    // Also the ends of the 32-bit range, where handle - 1 would overflow.
    for (int32_t h : {0, -1, 17, 1000, INT32_MIN, INT32_MIN + 1, -16, INT32_MAX}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(VexanSendAudio_CreateEx(h), SA_ERR_INVALID_ARG);
        EXPECT_EQ(VexanSendAudio_Destroy(h), SA_ERR_INVALID_ARG);
        EXPECT_EQ(VexanSendAudio_IsCreate(h), SA_ERR_INVALID_ARG);
        EXPECT_EQ(VexanSendAudio_SetConnectionInfo(h, "127.0.0.1", 1, "u", "p", 5000), SA_ERR_INVALID_ARG);
        EXPECT_EQ(VexanSendAudio_ConnectServer(h), SA_ERR_INVALID_ARG);
        EXPECT_EQ(VexanSendAudio_DisconnectServer(h), SA_ERR_INVALID_ARG);
        EXPECT_EQ(VexanSendAudio_SendStreamBuffer(h, 4, pcm), SA_ERR_INVALID_ARG);
        EXPECT_EQ(VexanSendAudio_SendMediaFile(h, "x.wav"), SA_ERR_INVALID_ARG);
    }
    // Nothing was created on the way.
    EXPECT_EQ(Create(), 1);
}

TEST_F(HandleTable, EmptySlotsReportNotCreated)
{
    // Slot 5 is in range but empty, which must give a different code from a handle out of range.
    uint8_t pcm[4] = {};
    EXPECT_EQ(VexanSendAudio_IsCreate(5), SA_ERR_NOT_CREATED);
    EXPECT_EQ(VexanSendAudio_SetConnectionInfo(5, "127.0.0.1", 1, "u", "p", 5000), SA_ERR_NOT_CREATED);
    EXPECT_EQ(VexanSendAudio_ConnectServer(5), SA_ERR_NOT_CREATED);
    EXPECT_EQ(VexanSendAudio_DisconnectServer(5), SA_ERR_NOT_CREATED);
    EXPECT_EQ(VexanSendAudio_SendStreamBuffer(5, 4, pcm), SA_ERR_NOT_CREATED);
    EXPECT_EQ(VexanSendAudio_SendMediaFile(5, "x.wav"), SA_ERR_NOT_CREATED);
}

TEST_F(HandleTable, CreateTakesTheLowestFreeSlot)
{
    EXPECT_EQ(Create(), 1);
    EXPECT_EQ(Create(), 2);
    EXPECT_EQ(VexanSendAudio_IsCreate(1), SA_OK);
    EXPECT_EQ(VexanSendAudio_Destroy(1), SA_OK);
    EXPECT_EQ(VexanSendAudio_IsCreate(1), SA_ERR_NOT_CREATED);
    // Slot 2 is still taken here, so the freed slot 1 is reused first and the next creation skips
    // to 3.
    EXPECT_EQ(Create(), 1);
    EXPECT_EQ(Create(), 3);
}

TEST_F(HandleTable, CreateExReservesItsSlot)
{
    EXPECT_EQ(VexanSendAudio_CreateEx(3), SA_OK);
    EXPECT_EQ(VexanSendAudio_CreateEx(3), SA_ERR_HANDLE_IN_USE);
    EXPECT_EQ(VexanSendAudio_IsCreate(3), SA_OK);
    EXPECT_EQ(Create(), 1);
    EXPECT_EQ(Create(), 2);
    // Slots 1 and 2 went to the calls above and 3 is reserved, so the search passes over it to 4.
    EXPECT_EQ(Create(), 4);
}

TEST_F(HandleTable, FullTableRefusesCreation)
{
    for (int32_t h = 1; h <= SA_MAX_INSTANCES; ++h) {
        // Stops the test on a mismatch, because the checks below mean something only with a full
        // table.
        ASSERT_EQ(Create(), h);
    }
    // A marker value: a failed creation must leave the caller's variable as it was.
    int32_t nHandle = 1234;
    EXPECT_EQ(VexanSendAudio_Create(&nHandle), SA_ERR_CREATE_FAILED);
    EXPECT_EQ(nHandle, 1234);
    for (int32_t h = 1; h <= SA_MAX_INSTANCES; ++h) {
        EXPECT_EQ(VexanSendAudio_CreateEx(h), SA_ERR_HANDLE_IN_USE);
    }
}

TEST_F(HandleTable, CreateWithNullPointerCreatesNothing)
{
    EXPECT_EQ(VexanSendAudio_Create(nullptr), SA_ERR_INVALID_ARG);
    // A slot taken here would be lost to the host, which never received its number.
    for (int32_t h = 1; h <= SA_MAX_INSTANCES; ++h) {
        EXPECT_EQ(VexanSendAudio_IsCreate(h), SA_ERR_NOT_CREATED);
    }
}

TEST_F(HandleTable, DestroyTwiceSucceedsBothTimes)
{
    int32_t h = Create();
    EXPECT_EQ(VexanSendAudio_Destroy(h), SA_OK);
    EXPECT_EQ(VexanSendAudio_Destroy(h), SA_OK);
    // Handle 9 was never created in this test, and still counts as destroyed.
    EXPECT_EQ(VexanSendAudio_Destroy(9), SA_OK);
}

TEST_F(HandleTable, SettingsAreCheckedBeforeAnyNetworkActivity)
{
    int32_t h = Create();
    // Nothing set yet: the connect fails on the settings alone.
    EXPECT_EQ(VexanSendAudio_ConnectServer(h), SA_ERR_CONNECT_FAILED);
    EXPECT_EQ(VexanSendAudio_DisconnectServer(h), SA_OK);

    struct Case {
        const char *szIP;
        uint32_t nPort;
        const char *szID;
        const char *szPassword;
        int32_t nExpected;
    };
    // Only the return codes are compared and nothing connects, so no device has to listen on these
    // ports. The time-out passed with each case is 5000, within the accepted range.
    const std::vector<Case> cases = {
        {"127.0.0.1", 0, "admin", "pw", SA_ERR_INVALID_ARG},    // port 0
        {"", 554, "admin", "pw", SA_ERR_INVALID_ARG},           // empty address
        {nullptr, 554, "admin", "pw", SA_ERR_INVALID_ARG},      // null address is empty
        {"127.0.0.1", 554, "", "pw", SA_ERR_INVALID_ARG},       // empty user ID
        {"127.0.0.1", 554, nullptr, "pw", SA_ERR_INVALID_ARG},  // null user ID is empty
        {"127.0.0.1", 554, "admin", nullptr, SA_OK},            // null password is an empty password
        {"127.0.0.1", 70000, "admin", "", SA_OK},               // the port has no upper bound here
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.szIP ? c.szIP : "(null)") << ":" << c.nPort);
        EXPECT_EQ(VexanSendAudio_SetConnectionInfo(h, c.szIP, c.nPort, c.szID, c.szPassword, 5000), c.nExpected);
    }
}

// What one more call after good settings leaves stored, as the next connect
// shows it: which device it reaches, the login that device receives, and the
// link time-out the connect puts in force.
TEST(SettingsRules, WhatTheDeviceAndTheLinkSeeAfterOneMoreCall)
{
    enum Address { kLoopback, kEmpty, kUnresolvable };
    // kFirst is the device named by the good settings, kSecond the one named only by the extra
    // call.
    enum Device { kFirst, kSecond };
    struct Row {
        const char *szName;
        bool bWhileConnected;
        Address eAddress;  // with the second device's port, or with port 0
        bool bPortZero;
        const char *szID;
        const char *szPassword;
        uint32_t nTimeOut;
        int32_t nResult;
        Device eReached;
        const char *szLoginID;
        const char *szLoginPassword;
        int32_t nLinkTimeOut;
    };
    // The good settings are always the first device, admin, pw1 and 4000, so any other expected
    // value must come from the extra call. With an empty user ID, for example, the call fails but
    // the address and port are already stored: the next connect reaches the second device, still
    // logs in as admin with pw1, and sets 4000, not 7000. The port 0 row passes an unresolvable
    // address, so storing it by mistake would make that connect fail.
    const Row rows[] = {
        {"time-out below the range is ignored", false, kLoopback, false, "second", "pw2", 2999, SA_OK, kSecond,
         "second", "pw2", 4000},
        {"time-out above the range is ignored", false, kLoopback, false, "second", "pw2", 30001, SA_OK, kSecond,
         "second", "pw2", 4000},
        {"time-out in the range is stored", false, kLoopback, false, "second", "pw2", 30000, SA_OK, kSecond, "second",
         "pw2", 30000},
        {"port 0 stores nothing", false, kUnresolvable, true, "second", "pw2", 7000, SA_ERR_INVALID_ARG, kFirst,
         "admin", "pw1", 4000},
        {"empty address stores nothing", false, kEmpty, false, "second", "pw2", 7000, SA_ERR_INVALID_ARG, kFirst,
         "admin", "pw1", 4000},
        {"empty user ID: the address stays stored, the user does not", false, kLoopback, false, "", "pw2", 7000,
         SA_ERR_INVALID_ARG, kSecond, "admin", "pw1", 4000},
        {"null user ID likewise", false, kLoopback, false, nullptr, "pw2", 7000, SA_ERR_INVALID_ARG, kSecond, "admin",
         "pw1", 4000},
        {"while connected nothing is stored", true, kLoopback, false, "second", "pw2", 7000, SA_ERR_INVALID_ARG, kFirst,
         "admin", "pw1", 4000},
        {"while connected, not even an address that does not resolve", true, kUnresolvable, false, "second", "pw2",
         7000, SA_ERR_INVALID_ARG, kFirst, "admin", "pw1", 4000},
    };
    // A 64-character label is refused by the resolver itself, without a query.
    const std::string strUnresolvable = std::string(64, 'a') + ".invalid";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.szName);
        // New devices for each row keep the session numbers and accept counts below starting from
        // zero.
        LoopDevice first;
        LoopDevice second;
        ASSERT_TRUE(first.Listening() && second.Listening());
        int32_t h = 0;
        ASSERT_EQ(VexanSendAudio_Create(&h), SA_OK);
        ASSERT_EQ(VexanSendAudio_SetConnectionInfo(h, "127.0.0.1", first.Port(), "admin", "pw1", 4000), SA_OK);
        if (row.bWhileConnected) {
            ASSERT_EQ(VexanSendAudio_ConnectServer(h), SA_OK);
        }
        const char *szAddress = row.eAddress == kLoopback ? "127.0.0.1"
                                : row.eAddress == kEmpty  ? ""
                                                          : strUnresolvable.c_str();
        EXPECT_EQ(VexanSendAudio_SetConnectionInfo(h, szAddress, row.bPortZero ? 0 : second.Port(), row.szID,
                                                   row.szPassword, row.nTimeOut),
                  row.nResult);
        if (row.bWhileConnected) {
            // Without this the connect below would be refused as already connected and would show
            // nothing about the stored settings.
            ASSERT_EQ(VexanSendAudio_DisconnectServer(h), SA_OK);
        }
        net_set_timeout(10000);  // a value no instance here sets: only the connect below can change it
        const int32_t nConnect = VexanSendAudio_ConnectServer(h);
        // Not fatal, so that a failed connect still lets the row destroy its instance and the
        // remaining rows run.
        EXPECT_EQ(nConnect, SA_OK);
        EXPECT_EQ(net_timeout_ms.load(), row.nLinkTimeOut);
        LoopDevice &reached = row.eReached == kFirst ? first : second;
        const LoopDevice &other = row.eReached == kFirst ? second : first;
        if (nConnect == SA_OK) {
            // Sessions count from 0 on each device. A row that was already connected used session
            // 0 of the first device, so its second login is session 1; this holds because those
            // rows all expect the first device.
            const size_t nSession = row.bWhileConnected ? 1 : 0;
            const LoopRecord record = DisconnectAndCollect(h, reached, nSession);
            EXPECT_EQ(record.login, LoopLoginMessage(row.szLoginID, row.szLoginPassword));
        }
        // Catches a connection to the wrong device, including one made by the settings call
        // itself.
        EXPECT_EQ(other.Accepted(), 0u);
        VexanSendAudio_Destroy(h);
    }
    // The time-out is shared by the whole process, and the last row leaves 4000 in it, so the
    // load-time value is put back for later tests.
    net_set_timeout(10000);
}

}  // namespace
