#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "registry.h"
#include "volume.h"

using namespace vsagw;

namespace {

std::vector<uint8_t> Bytes(const std::vector<int16_t> &samples)
{
    std::vector<uint8_t> bytes;
    for (const int16_t nSample : samples) {
        const uint16_t nBits = static_cast<uint16_t>(nSample);
        bytes.push_back(static_cast<uint8_t>(nBits & 0xFF));
        bytes.push_back(static_cast<uint8_t>(nBits >> 8));
    }
    return bytes;
}

std::vector<int16_t> Samples(const std::vector<uint8_t> &bytes)
{
    std::vector<int16_t> samples;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
    return samples;
}

// Full scale both ways, odd values (rounding), small ones and zero.
const std::vector<int16_t> kInput = {32767, -32768, 32766, -32767, 1, -1, 3, -3, 101, -101, 12345, -12345, 0};

struct GainCase {
    const char *szName;
    CVolume volume;
    double dFactor;  // expected: each sample times this, within half a step
};

class Gain : public ::testing::TestWithParam<GainCase> {};

// Every volume: within rounding of sample × volume/100, never past the input's
// magnitude (so no clipping), the sign kept; 100 exact; 0 and mute all zeros.
TEST_P(Gain, ScalesEachSampleWithinRounding)
{
    const GainCase &c = GetParam();
    const std::vector<uint8_t> in = Bytes(kInput);
    std::vector<uint8_t> out(in.size(), 0xAA);
    ApplyVolume(in.data(), in.size(), c.volume, out.data());
    const std::vector<int16_t> got = Samples(out);
    ASSERT_EQ(got.size(), kInput.size());
    for (size_t i = 0; i < kInput.size(); ++i) {
        const double dWant = kInput[i] * c.dFactor;
        EXPECT_LE(std::abs(got[i] - dWant), 0.5) << "sample " << kInput[i];
        EXPECT_LE(std::abs(static_cast<int>(got[i])), std::abs(static_cast<int>(kInput[i]))) << "sample " << kInput[i];
        if (got[i] != 0) {
            EXPECT_EQ(got[i] < 0, kInput[i] < 0) << "sample " << kInput[i];
        }
    }
    if (c.dFactor == 1.0) {
        EXPECT_EQ(out, in);
    }
    if (c.dFactor == 0.0) {
        EXPECT_EQ(out, std::vector<uint8_t>(in.size(), 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Gain,
                         ::testing::Values(GainCase{"full", {100, false}, 1.0}, GainCase{"half", {50, false}, 0.5},
                                           GainCase{"most", {99, false}, 0.99}, GainCase{"least", {1, false}, 0.01},
                                           GainCase{"zero", {0, false}, 0.0}, GainCase{"muted", {100, true}, 0.0},
                                           GainCase{"muted_half", {50, true}, 0.0},
                                           GainCase{"past_top", {250, false}, 1.0}),
                         [](const ::testing::TestParamInfo<GainCase> &info) { return std::string(info.param.szName); });

// Half the amplitude is 6 dB down: the level of a whole frame, not only single samples.
TEST(Gain, HalfIsSixDecibelsDown)
{
    std::vector<int16_t> tone;
    for (int i = 0; i < 321; ++i) tone.push_back(static_cast<int16_t>((i % 40 < 20 ? 1 : -1) * (8000 + i)));
    const std::vector<uint8_t> in = Bytes(tone);
    std::vector<uint8_t> out(in.size());
    ApplyVolume(in.data(), in.size(), {50, false}, out.data());
    double dIn = 0, dOut = 0;
    const std::vector<int16_t> got = Samples(out);
    for (size_t i = 0; i < tone.size(); ++i) {
        dIn += static_cast<double>(tone[i]) * tone[i];
        dOut += static_cast<double>(got[i]) * got[i];
    }
    EXPECT_NEAR(10 * std::log10(dOut / dIn), -6.02, 0.01);
}

TEST(Gain, GroupTimesDevice)
{
    struct {
        CVolume device, group, want;
    } const kCases[] = {
        {{100, false}, {100, false}, {100, false}}, {{50, false}, {50, false}, {25, false}},
        {{80, false}, {100, false}, {80, false}},   {{100, false}, {0, false}, {0, false}},
        {{100, true}, {70, false}, {70, true}},     {{30, false}, {100, true}, {30, true}},
        {{33, false}, {33, false}, {11, false}},  // 10.89, rounded
    };
    for (const auto &c : kCases) {
        const CVolume got = CombinedVolume(c.device, c.group);
        EXPECT_EQ(got.nVolume, c.want.nVolume) << c.device.nVolume << " x " << c.group.nVolume;
        EXPECT_EQ(got.bMuted, c.want.bMuted) << c.device.nVolume << " x " << c.group.nVolume;
    }
}

CDeviceConfig Device(const std::string &strName, uint32_t nPort, std::vector<std::string> groups, uint32_t nVolume)
{
    CDeviceConfig config;
    config.strName = strName;
    config.strHost = "127.0.0.1";
    config.nPort = nPort;
    config.strUser = "admin";
    config.groups = std::move(groups);
    config.nVolume = nVolume;
    return config;
}

CGroupConfig Group(const std::string &strName, uint32_t nVolume)
{
    CGroupConfig group;
    group.strName = strName;
    group.nVolume = nVolume;
    return group;
}

// A reload keeps what was set on a device or group that stays, unless the
// file's start value for it changed; a group that goes and comes back starts
// anew; the listeners hear a volume change, those a reload adds too.
TEST(VolumeReload, KeptUnlessTheFileChangesIt)
{
    CInstancePool pool;
    CWorkerSettings settings;
    CDeviceRegistry registry({Device("a", 1, {"all"}, 100), Device("b", 2, {"all", "yard"}, 60)}, pool, settings,
                             {Group("all", 80)});
    CDevice *pA = registry.FindDevice("a");
    CDevice *pB = registry.FindDevice("b");
    ASSERT_TRUE(pA && pB);
    EXPECT_EQ(pB->Volume().nVolume, 60u);
    ASSERT_TRUE(registry.GroupVolume("all"));
    EXPECT_EQ(registry.GroupVolume("all")->Get().nVolume, 80u);
    EXPECT_EQ(registry.GroupVolume("yard")->Get().nVolume, 100u);
    EXPECT_EQ(registry.GroupVolume("none"), nullptr);

    int nHeardA = 0;
    const size_t nId = registry.AddChangeListener([&](CDevice &device) { nHeardA += &device == pA ? 1 : 0; });
    pA->SetVolume({40, true});
    EXPECT_EQ(nHeardA, 1);
    registry.GroupVolume("all")->Set({30, false});
    registry.GroupVolume("yard")->Set({20, true});

    // Same start values: everything set stays.
    registry.Apply({Device("a", 1, {"all"}, 100), Device("b", 2, {"all", "yard"}, 60), Device("c", 3, {}, 100)},
                   settings, {Group("all", 80)});
    EXPECT_EQ(pA->Volume().nVolume, 40u);
    EXPECT_TRUE(pA->Volume().bMuted);
    EXPECT_EQ(registry.GroupVolume("all")->Get().nVolume, 30u);
    EXPECT_TRUE(registry.GroupVolume("yard")->Get().bMuted);

    // A new start value in the file takes over the volume; mute is the API's alone.
    registry.Apply({Device("a", 1, {"all"}, 70), Device("b", 2, {"all"}, 60), Device("c", 3, {}, 100)}, settings,
                   {Group("all", 90)});
    EXPECT_EQ(pA->Volume().nVolume, 70u);
    EXPECT_TRUE(pA->Volume().bMuted);
    EXPECT_EQ(nHeardA, 3);  // its own volume, then its group's
    EXPECT_EQ(registry.GroupVolume("all")->Get().nVolume, 90u);
    EXPECT_EQ(registry.GroupVolume("yard"), nullptr);  // no member left

    registry.Apply({Device("a", 1, {"all"}, 70), Device("b", 2, {"all", "yard"}, 60), Device("c", 3, {}, 100)},
                   settings, {Group("all", 90)});
    EXPECT_EQ(registry.GroupVolume("yard")->Get().nVolume, 100u);
    EXPECT_FALSE(registry.GroupVolume("yard")->Get().bMuted);

    // The device a reload added has the listener; once removed no device calls it.
    int nHeardC = 0;
    const size_t nIdC = registry.AddChangeListener([&](CDevice &) { ++nHeardC; });
    registry.FindDevice("c")->SetVolume({10, false});
    EXPECT_EQ(nHeardC, 1);
    registry.RemoveChangeListener(nIdC);
    registry.RemoveChangeListener(nId);
    registry.FindDevice("c")->SetVolume({20, false});
    pA->SetVolume({50, false});
    EXPECT_EQ(nHeardC, 1);
    EXPECT_EQ(nHeardA, 3);

    const nlohmann::json json = registry.ToJson();
    EXPECT_EQ(json["devices"][0]["volume"], 50);
    EXPECT_EQ(json["devices"][0]["muted"], false);
    EXPECT_EQ(json["groups"][0]["name"], "all");
    EXPECT_EQ(json["groups"][0]["volume"], 90);
}

}  // namespace
