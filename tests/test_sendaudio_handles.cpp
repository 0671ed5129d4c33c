// The exported handle table and the settings, as a host sees them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "VexanSendAudio.h"
#include "network/nettransport.h"

namespace {

class HandleTable : public ::testing::Test {
protected:
    void SetUp() override { DestroyAll(); }
    void TearDown() override { DestroyAll(); }
    static void DestroyAll()
    {
        for (int32_t h = 1; h <= SA_MAX_INSTANCES; ++h) {
            VexanSendAudio_Destroy(h);
        }
    }
    static int32_t Create()
    {
        int32_t nHandle = -7;
        EXPECT_EQ(VexanSendAudio_Create(&nHandle), SA_OK);
        return nHandle;
    }
};

// The build passes the project version it was configured with.
TEST(Version, IsTheConfiguredProjectVersion)
{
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
    EXPECT_EQ(Create(), 4);
}

TEST_F(HandleTable, FullTableRefusesCreation)
{
    for (int32_t h = 1; h <= SA_MAX_INSTANCES; ++h) {
        ASSERT_EQ(Create(), h);
    }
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
    for (int32_t h = 1; h <= SA_MAX_INSTANCES; ++h) {
        EXPECT_EQ(VexanSendAudio_IsCreate(h), SA_ERR_NOT_CREATED);
    }
}

TEST_F(HandleTable, DestroyTwiceSucceedsBothTimes)
{
    int32_t h = Create();
    EXPECT_EQ(VexanSendAudio_Destroy(h), SA_OK);
    EXPECT_EQ(VexanSendAudio_Destroy(h), SA_OK);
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

}  // namespace
