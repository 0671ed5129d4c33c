// A device on 127.0.0.1 that takes the audio channel login and then
// reads whatever arrives as fast as it can, keeping nothing. Each connection
// is served on its own thread until the peer closes or the device stops.
#ifndef BENCH_BENCHDEVICE_H
#define BENCH_BENCHDEVICE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class BenchDevice {
public:
    BenchDevice();
    ~BenchDevice();
    BenchDevice(const BenchDevice &) = delete;
    BenchDevice &operator=(const BenchDevice &) = delete;

    bool Listening() const { return m_nListen >= 0; }
    uint16_t Port() const { return m_nPort; }
    uint64_t BytesRead() const { return m_nBytes.load(); }

private:
    void AcceptLoop();
    void Serve(int nSocket);

    int m_nListen = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_nBytes{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_sessions;
};

// A plain blocking TCP connection to 127.0.0.1:nPort after the audio
// channel login exchange (greeting, login, reply with status 0), or -1.
int BenchConnectLoggedIn(uint16_t nPort);

#endif  // BENCH_BENCHDEVICE_H
