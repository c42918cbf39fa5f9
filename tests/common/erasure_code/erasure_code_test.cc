// The codec interface's own behaviour and the plugin registry.
#include "common/erasure_code/erasure_code.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/erasure_code/isa/erasure_code_isa.h"
#include "ec_test_support.h"

namespace zumet::vorn::common {
namespace {

using ec_test::LogCapture;

// A registry of the test's own; the plugins it made are deleted with it, as the registry itself
// never destroys a plugin.
class OwnRegistry {
  public:
    // The entry is looked up before it is removed, because remove() only drops the record and the
    // pointer would then be lost. Tests declare their codec handles after the OwnRegistry, so
    // those handles are released before this destructor deletes the plugin behind them.
    ~OwnRegistry() {
        // A plugin recorded under a name outside this list would not be deleted, so a test that
        // uses a new name has to add it here.
        for (const char* name : {"isa", "pxl"}) {
            if (ErasureCodePlugin* plugin = registry.get(name)) {
                registry.remove(name);
                delete plugin;
            }
        }
    }
    ErasureCodePluginRegistry registry;
};

TEST(ErasureCodePluginRegistry, OnePluginServesEveryCodecOfTheProcess) {
    OwnRegistry own;
    ErasureCodeInterfaceRef first, second, third;
    ASSERT_EQ(own.registry.factory("isa", "reed_sol_van", 4, 2, &first), 0);
    ErasureCodePlugin* plugin = own.registry.get("isa");
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(own.registry.factory("isa", "cauchy", 4, 2, &second), 0);
    // The join follows at once, so this is no race: it shows that a plugin added by one thread is
    // found by another, and it makes third readable below.
    std::thread other([&] { EXPECT_EQ(own.registry.factory("isa", "cauchy", 8, 3, &third), 0); });
    other.join();
    EXPECT_EQ(own.registry.get("isa"), plugin);
    ASSERT_TRUE(first && second && third);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->get_chunk_count(), 6u);
    EXPECT_EQ(third->get_data_chunk_count(), 8u);
    // All three shapes live in the one plugin's cache.
    auto& cache = static_cast<ErasureCodePluginIsa*>(plugin)->table_cache;
    // The call returns the address of a cache slot, hence the extra dereference: the check is that
    // the slot holds a table. The 8+3 one was built by the other thread.
    EXPECT_NE(*cache.getEncodingTable(ErasureCodeIsaDefault::kVandermonde, 4, 2), nullptr);
    EXPECT_NE(*cache.getEncodingTable(ErasureCodeIsaDefault::kCauchy, 4, 2), nullptr);
    EXPECT_NE(*cache.getEncodingTable(ErasureCodeIsaDefault::kCauchy, 8, 3), nullptr);
}

TEST(ErasureCodePluginRegistry, RefusedPluginsAreNeitherRecordedNorHandedOut) {
    OwnRegistry own;
    ErasureCodeInterfaceRef codec;
    // The second attempt must fail and log exactly like the first, which it would not if the first
    // had left an entry behind. A fresh LogCapture for each attempt keeps both counts at 1.
    for (int attempt = 0; attempt < 2; ++attempt) {
        LogCapture log;
        EXPECT_EQ(own.registry.factory("pxl", "vxc", 4, 2, &codec), -22);
        EXPECT_EQ(log.Count("pxl only support arm platform"), 1u);
        EXPECT_EQ(log.Count("add plugin fail, r = -22"), 1u);
        EXPECT_EQ(codec, nullptr);
        EXPECT_EQ(own.registry.get("pxl"), nullptr);
    }
    LogCapture log;
    EXPECT_EQ(own.registry.factory("", "cauchy", 4, 2, &codec), -22);
    EXPECT_EQ(log.Count("invalid name "), 1u);
    EXPECT_EQ(codec, nullptr);
}

TEST(ErasureCodePluginRegistry, AddGetRemove) {
    OwnRegistry own;
    ErasureCodePlugin* first = nullptr;
    ASSERT_EQ(own.registry.add("isa", &first), 0);
    ASSERT_NE(first, nullptr);
    ErasureCodePlugin* second = nullptr;
    // A duplicate name is refused: the out pointer remains null and the entry still leads to the
    // first plugin.
    EXPECT_EQ(own.registry.add("isa", &second), -17);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(own.registry.get("isa"), first);
    EXPECT_EQ(own.registry.remove("nothing"), -2);

    // A codec outlives the removal of its plugin's entry; the next factory adds a new plugin.
    ErasureCodeInterfaceRef codec;
    ASSERT_EQ(own.registry.factory("isa", "reed_sol_van", 4, 2, &codec), 0);
    // From here on the test alone owns first, since no registry lookup leads to it any more. It is
    // deleted by hand at the end.
    ASSERT_EQ(own.registry.remove("isa"), 0);
    EXPECT_EQ(own.registry.get("isa"), nullptr);
    ErasureCodeInterfaceRef again;
    ASSERT_EQ(own.registry.factory("isa", "reed_sol_van", 4, 2, &again), 0);
    ErasureCodePlugin* replacement = own.registry.get("isa");
    // The old plugin is still alive at this point, so the new one cannot reuse its address and the
    // comparison is conclusive.
    EXPECT_NE(replacement, first);
    ec_test::Stripe stripe(4, 2, 64, 1);
    std::vector<void*> chunks = stripe.pointers();
    // This codec was made by the plugin whose entry is gone. With k = 4, chunks 0 to 3 are the
    // input and chunk 4 is the first coding chunk, compared with row 0 of the reference result.
    EXPECT_EQ(codec->encode(&chunks, 64), 0);
    EXPECT_EQ(stripe.bytes(4), ec_test::ReferenceCode(ec_test::VandermondeMatrix(4, 2), 4, 2,
                                                      stripe.all_bytes())[0]);
    // Both codecs are released before the removed plugin is deleted. The replacement is still
    // recorded, so OwnRegistry deletes that one.
    codec.reset();
    again.reset();
    delete first;
}

TEST(ErasureCodePluginRegistry, FailedFactoryLeavesTheHandleAlone) {
    OwnRegistry own;
    ErasureCodeInterfaceRef codec;
    ASSERT_EQ(own.registry.factory("isa", "cauchy", 4, 2, &codec), 0);
    ErasureCode* held = codec.get();
    LogCapture log;
    // The handle already holds a working 4+2 codec when this shape is refused, so a factory that
    // reset its output first would be caught by the pointer comparison.
    EXPECT_EQ(own.registry.factory("isa", "reed_sol_van", 22, 4, &codec), -22);
    EXPECT_EQ(codec.get(), held);
    EXPECT_EQ(log.Count("factory fail, plugin_name=isa"), 1u);
    // The plugin stays recorded although its codec was refused.
    EXPECT_NE(own.registry.get("isa"), nullptr);
}

TEST(ErasureCodePluginRegistry, InstanceIsProcessWide) {
    ErasureCodePluginRegistry* mine = ErasureCodePluginRegistry::instance();
    ErasureCodePluginRegistry* theirs = nullptr;
    std::thread other([&] { theirs = ErasureCodePluginRegistry::instance(); });
    other.join();
    EXPECT_EQ(mine, theirs);

    ErasureCodeInterfaceRef codec;
    ASSERT_EQ(mine->factory("isa", "reed_sol_van", 4, 2, &codec), 0);
    // The pointer has to be taken before destroy(), as the fresh registry does not know the plugin
    // and the test must delete it itself.
    ErasureCodePlugin* plugin = mine->get("isa");
    ErasureCodePluginRegistry::destroy();
    ErasureCodePluginRegistry* fresh = ErasureCodePluginRegistry::instance();
    EXPECT_EQ(fresh->get("isa"), nullptr);
    codec.reset();
    delete plugin;
}

// Gives each test a 4+2 codec, so k is 4 and the chunks are numbered 0 to 5. The registry is
// declared before the codec so that the codec goes first on destruction.
class MinimumToDecode : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(own.registry.factory("isa", "cauchy", 4, 2, &codec), 0); }
    OwnRegistry own;
    ErasureCodeInterfaceRef codec;
};

TEST_F(MinimumToDecode, ChoosesWantedOrTheLowestK) {
    std::set<int> minimum;
    // Chunk 5 is wanted but missing, so decoding is needed and the four lowest available chunks
    // are chosen; chunk 4 is left out.
    EXPECT_EQ(codec->minimum_to_decode({1, 5}, {0, 1, 2, 3, 4}, &minimum), 0);
    EXPECT_EQ(minimum, (std::set<int>{0, 1, 2, 3}));

    minimum.clear();
    EXPECT_EQ(codec->minimum_to_decode({1, 5}, {0, 1, 2}, &minimum), -5);
    EXPECT_TRUE(minimum.empty());

    // Every wanted chunk is available: fewer than k available does not matter.
    EXPECT_EQ(codec->minimum_to_decode({2}, {2, 7}, &minimum), 0);
    EXPECT_EQ(minimum, (std::set<int>{2}));

    // The set still holds chunk 2 from the call before, so this also shows that the result
    // replaces old contents instead of adding to them.
    EXPECT_EQ(codec->minimum_to_decode({}, {}, &minimum), 0);
    EXPECT_TRUE(minimum.empty());

    // The choice ignores which chunks are wanted.
    minimum.clear();
    EXPECT_EQ(codec->minimum_to_decode({0}, {1, 2, 3, 4, 5}, &minimum), 0);
    EXPECT_EQ(minimum, (std::set<int>{1, 2, 3, 4}));
}

TEST_F(MinimumToDecode, DecodeWithEveryWantedChunkPresentWritesNothing) {
    ec_test::Stripe stripe(4, 2, 64, 3);
    std::vector<void*> decoded = stripe.pointers();
    std::vector<void*> chunks = decoded;
    // Null marks a chunk as missing in the input, while decoded still points at all six buffers.
    // Neither missing chunk is wanted.
    chunks[2] = nullptr;
    chunks[5] = nullptr;
    // The marker would be overwritten if chunk 2 were rebuilt. Chunk 5 serves the same purpose
    // with its zero bytes, as the stripe is never encoded here.
    stripe.chunk(2)[0] = 0x5A;
    EXPECT_EQ(codec->decode({0, 1, 3}, chunks, &decoded, 64), 0);
    EXPECT_EQ(stripe.chunk(2)[0], 0x5A);
    EXPECT_EQ(stripe.chunk(5)[0], 0);
}

}  // namespace
}  // namespace zumet::vorn::common
