// What a host process may bring along that the link must cope with: many open
// descriptors, a port where nobody listens, a listener that never answers.
// Where the platform offers no way to set these up, Supported() is false and
// the tests that need them skip.
#ifndef TESTS_SUPPORT_HOSTLIMITS_H
#define TESTS_SUPPORT_HOSTLIMITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Open descriptors of this process, or -1 where they cannot be counted.
int CountOpenDescriptors();

// Holds descriptors open until the next one the process opens is numbered at
// least nAbove; raises the soft descriptor limit for that if it must.
class FillerDescriptors {
public:
    explicit FillerDescriptors(int nAbove);
    ~FillerDescriptors();
    FillerDescriptors(const FillerDescriptors &) = delete;
    FillerDescriptors &operator=(const FillerDescriptors &) = delete;
    bool Supported() const { return m_bSupported; }
    size_t Count() const { return m_fds.size(); }

private:
    std::vector<int> m_fds;
    bool m_bSupported = false;
};

// Whether writing to a socket that the peer has closed would kill this
// process (SIGPIPE at its default), as it would a host that set nothing up.
bool BrokenPipeIsFatal();

// A loopback port that nobody listens on (bound once, then released).
uint16_t RefusedPort();

// A loopback listener whose accept queue is full and that never accepts, so
// that a further connect neither completes nor is refused.
class FullBacklog {
public:
    FullBacklog();
    ~FullBacklog();
    FullBacklog(const FullBacklog &) = delete;
    FullBacklog &operator=(const FullBacklog &) = delete;
    bool Supported() const { return m_bSupported; }
    uint16_t Port() const { return m_nPort; }

private:
    int m_nListen = -1;
    std::vector<int> m_queued;
    uint16_t m_nPort = 0;
    bool m_bSupported = false;
};

#endif  // TESTS_SUPPORT_HOSTLIMITS_H
