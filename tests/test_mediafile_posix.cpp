// Paths that name no regular file, on Linux: each is refused with -408 at
// once, and opening it leaves nothing behind in the host process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VexanSendAudio.h"
#include "hostsession.h"
#include "wavbuilder.h"

namespace {

class NonRegularPath : public OneInstance {};

TEST_F(NonRegularPath, FifoWithoutAWriterIsRefusedAtOnce)
{
    TempFile place({}, "unused");
    const std::string strFifo = place.Path() + ".fifo";
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    std::future<int32_t> result =
        std::async(std::launch::async, [&] { return VexanSendAudio_SendMediaFile(m_nHandle, strFifo.c_str()); });
    if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        ADD_FAILURE() << "the call is still waiting for a writer after 1 s";
        // A writer lets the blocked open return, so that the test can end.
        const int nWriter = open(strFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        result.wait();
        if (nWriter >= 0) {
            close(nWriter);
        }
    }
    EXPECT_EQ(result.get(), SA_ERR_MEDIA_FILE);
}

TEST_F(NonRegularPath, CharacterDevicesAreRefused)
{
    for (const char *szPath : {"/dev/null", "/dev/zero"}) {
        EXPECT_EQ(VexanSendAudio_SendMediaFile(m_nHandle, szPath), SA_ERR_MEDIA_FILE) << szPath;
    }
}

// A session leader without a controlling terminal gets the first terminal it
// opens without O_NOCTTY as its own. A host must never get one from us.
TEST_F(NonRegularPath, ATerminalIsRefusedAndDoesNotBecomeTheControllingTerminal)
{
    const int nMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (nMaster < 0 || grantpt(nMaster) != 0 || unlockpt(nMaster) != 0) {
        GTEST_SKIP() << "no pseudo-terminals here";
    }
    const std::string strTerminal = ptsname(nMaster);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        if (setsid() < 0) {
            _exit(2);
        }
        if (VexanSendAudio_SendMediaFile(m_nHandle, strTerminal.c_str()) != SA_ERR_MEDIA_FILE) {
            _exit(3);
        }
        const int nTty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        _exit(nTty >= 0 ? 4 : 0);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    close(nMaster);
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_NE(WEXITSTATUS(nStatus), 3) << "the terminal was not refused with -408";
    EXPECT_NE(WEXITSTATUS(nStatus), 4) << "the terminal became the controlling terminal";
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

}  // namespace
