/*
 * Checks how the device registry takes a new device list over the one it was built with. One test
 * builds a registry of three devices, keeps pointers to two of them, applies a changed list and
 * compares the reported changes, the lookups by name and by group, and whether the old pointers
 * still take jobs. Applying the same list once more must report nothing.
 */
#include <gtest/gtest.h>

#include "registry.h"

using namespace vsagw;

namespace {

CDeviceConfig Device(const std::string &strName, uint32_t nPort, std::vector<std::string> groups)
{
    CDeviceConfig config;
    config.strName = strName;
    config.strHost = "127.0.0.1";
    config.nPort = nPort;
    config.strUser = "admin";
    config.groups = std::move(groups);
    return config;
}

std::vector<std::string> Names(const std::vector<CDevice *> &devices)
{
    std::vector<std::string> names;
    for (const CDevice *pDevice : devices) names.push_back(pDevice->Name());
    return names;
}

// A reload's devices: added, removed, changed and kept, told apart by name;
// groups follow at once; a device kept stays the same object, and one removed
// stays valid for whoever found it before, refusing new work.
TEST(Registry, ApplyAddsRemovesAndChanges)
{
    // The registry is built on the pool, so the pool is declared first and destroyed last.
    CInstancePool pool;
    CWorkerSettings settings;
    CDeviceRegistry registry({Device("keep", 1, {"all"}), Device("gone", 2, {"all"}), Device("moved", 3, {})}, pool,
                             settings);
    CDevice *pKeep = registry.FindDevice("keep");
    CDevice *pGone = registry.FindDevice("gone");
    ASSERT_NE(pKeep, nullptr);
    ASSERT_NE(pGone, nullptr);

    // gone is missing from the new list, new is added, and moved changes its port from 3 to 4 and
    // joins yard; keep is given exactly as before.
    const CRegistryChanges changes = registry.Apply(
        {Device("keep", 1, {"all"}), Device("moved", 4, {"yard"}), Device("new", 5, {"all", "yard"})}, settings);
    EXPECT_EQ(changes.added, std::vector<std::string>{"new"});
    EXPECT_EQ(changes.removed, std::vector<std::string>{"gone"});
    EXPECT_EQ(changes.changed, std::vector<std::string>{"moved"});

    EXPECT_EQ(registry.FindDevice("keep"), pKeep);
    EXPECT_EQ(registry.FindDevice("gone"), nullptr);
    // The expected names follow the order of the applied list.
    EXPECT_EQ(Names(registry.FindGroup("all")), (std::vector<std::string>{"keep", "new"}));
    EXPECT_EQ(Names(registry.FindGroup("yard")), (std::vector<std::string>{"moved", "new"}));
    EXPECT_EQ(registry.FindDevice("moved")->Groups(), std::vector<std::string>{"yard"});
    EXPECT_EQ(registry.ToJson()["devices"].size(), 3u);

    CJobStore jobs;
    const std::shared_ptr<CJob> pJob = jobs.Create(std::vector<uint8_t>(642), {"gone"});
    // pGone was found before the reload, so this call goes to a device the registry no longer
    // lists; it must answer false, while the kept device takes the same job.
    EXPECT_FALSE(pGone->Enqueue(pJob, 0));
    EXPECT_TRUE(pKeep->Enqueue(pJob, 0));

    // The same list again changes nothing.
    const CRegistryChanges again = registry.Apply(
        {Device("keep", 1, {"all"}), Device("moved", 4, {"yard"}), Device("new", 5, {"all", "yard"})}, settings);
    EXPECT_TRUE(again.added.empty() && again.removed.empty() && again.changed.empty());
}

}  // namespace
