/*
 * Creates and destroys an instance around each test, and ends a session so that its record can be
 * read whole.
 */
#include "hostsession.h"

#include <gtest/gtest.h>

#include "VexanSendAudio.h"

void OneInstance::SetUp()
{
    ASSERT_EQ(VexanSendAudio_Create(&m_nHandle), SA_OK);
}

void OneInstance::TearDown()
{
    VexanSendAudio_Destroy(m_nHandle);
}

LoopRecord DisconnectAndCollect(int32_t nHandle, LoopDevice &device, size_t nSession)
{
    EXPECT_EQ(VexanSendAudio_DisconnectServer(nHandle), SA_OK);
    // Sessions count from zero, so session 0 needs one ended session and session 2 needs three,
    // the earlier ones included.
    EXPECT_TRUE(device.WaitEnded(nSession + 1, 5000));
    return device.Record(nSession);
}
