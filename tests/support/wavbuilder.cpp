/*
 * Assembles RIFF files in memory, makes sample data for them and puts the bytes on disk for a
 * test. Chunks are appended to m_body in call order, and Riff wraps a copy of it in the outer
 * header, so a builder can be extended and wrapped again. Sizes and order are taken as given,
 * which lets tests build malformed files too.
 */
#include "wavbuilder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace {

void PutLe32(std::vector<uint8_t> &out, uint32_t n)
{
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 8000, or 0x1F40, becomes 40 1F 00 00.
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
}

void PutLe16(std::vector<uint8_t> &out, uint16_t n)
{
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
}

}  // namespace

// Writes the declared size unchecked and adds no pad byte. The identifier must have at least four
// characters, since exactly four are copied.
WavBuilder &WavBuilder::ChunkDeclaring(const char *szId, uint32_t nDeclared, const std::vector<uint8_t> &data)
{
    m_body.insert(m_body.end(), szId, szId + 4);
    PutLe32(m_body, nDeclared);
    m_body.insert(m_body.end(), data.begin(), data.end());
    return *this;
}

WavBuilder &WavBuilder::Chunk(const char *szId, const std::vector<uint8_t> &data)
{
    ChunkDeclaring(szId, static_cast<uint32_t>(data.size()), data);
    // RIFF chunks start at even offsets. The pad byte is not part of the declared size: 3 data
    // bytes declare 3 but take up 8 + 3 + 1 = 12.
    if (data.size() % 2 != 0) {
        m_body.push_back(0);
    }
    return *this;
}

WavBuilder &WavBuilder::Fmt(uint16_t nChannels, uint32_t nRate, uint16_t nBits, uint32_t nBytes)
{
    std::vector<uint8_t> fmt;
    PutLe16(fmt, 1);
    PutLe16(fmt, nChannels);
    PutLe32(fmt, nRate);
    // Bytes per second, then bytes per sample frame: the defaults give 8000 * 1 * 16 / 8 = 16000
    // and 1 * 16 / 8 = 2.
    PutLe32(fmt, nRate * nChannels * nBits / 8);
    PutLe16(fmt, static_cast<uint16_t>(nChannels * nBits / 8));
    PutLe16(fmt, nBits);
    // Sizes above 16 append zeros, while smaller ones cut the record short.
    fmt.resize(nBytes, 0);
    return Chunk("fmt ", fmt);
}

std::vector<uint8_t> WavBuilder::Riff(const char *szForm) const
{
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    out.reserve(12 + m_body.size());
    // The RIFF size leaves out its own identifier and size field but counts the form type. A
    // default Fmt and 4 data bytes make a body of 24 + 12 = 36, so 40 is declared and the file has
    // 48 bytes.
    PutLe32(out, static_cast<uint32_t>(m_body.size() + 4));
    out.insert(out.end(), szForm, szForm + 4);
    out.insert(out.end(), m_body.begin(), m_body.end());
    return out;
}

std::vector<uint8_t> PcmBytes(const std::vector<int16_t> &samples)
{
    std::vector<uint8_t> out;
    out.reserve(samples.size() * 2);
    for (int16_t s : samples) {
        PutLe16(out, static_cast<uint16_t>(s));
    }
    return out;
}

std::vector<int16_t> SpeechLike(size_t nSamples, uint32_t nSeed)
{
    std::mt19937 rng(nSeed);
    std::normal_distribution<double> noise(0.0, 300.0);
    std::vector<int16_t> out(nSamples);
    const double kPi = 3.14159265358979323846;
    double dPhase = 0.0;
    for (size_t i = 0; i < nSamples; ++i) {
        double t = static_cast<double>(i) / 8000.0;
        double dPitch = 120.0 + 40.0 * std::sin(2 * kPi * 0.7 * t);
        // The phase is summed sample by sample because the pitch swings between 80 and 160 Hz.
        // Computing it from the time and the current pitch would distort the wave.
        dPhase += 2 * kPi * dPitch / 8000.0;
        double dEnvelope = 0.55 + 0.45 * std::sin(2 * kPi * 2.5 * t);
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) {
            v += std::sin(h * dPhase) / h;
        }
        v = 9000.0 * dEnvelope * v + noise(rng);
        // Clamped first, because converting a double outside the range of int16_t is undefined.
        out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
    }
    return out;
}

TempFile::TempFile(const std::vector<uint8_t> &bytes, const char *szName)
{
    // A fresh directory per file keeps parallel test processes apart (portable: no mkdtemp).
    std::random_device rd;
    std::filesystem::path dir;
    for (int nTry = 0; nTry < 100; ++nTry) {
        dir = std::filesystem::temp_directory_path() / ("vsa_test_" + std::to_string(rd()) + std::to_string(rd()));
        // Returns false if the directory already exists, so a name clash leads to another random
        // name.
        if (std::filesystem::create_directory(dir)) {
            break;
        }
    }
    m_strDir = dir.string();
    m_strPath = (dir / szName).string();
    std::ofstream out(m_strPath, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + m_strPath);
    }
}

TempFile::~TempFile()
{
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(m_strDir, ec);
}
