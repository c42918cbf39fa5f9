// The option table, the option members, copying and the type names.
#include <algorithm>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "config/configs.h"
#include "config/golden.h"

namespace zumet::vorn::common {
namespace {

TEST(OptionTable, HoldsEveryOptionOnceWithAMemberOfItsType) {
    const Configs configs("global");
    const Configs::ValAttrs& table = configs.ValAttrMap();

    std::vector<std::string> names = test::GoldenOptionNames();
    ASSERT_EQ(names.size(), 384u);
    // The table iterates in name order while the golden file is in dump order, so the names are
    // sorted before comparing. Equality then rules out missing, extra and duplicate names at once.
    std::sort(names.begin(), names.end());
    std::vector<std::string> table_names;
    for (const auto& [name, attr] : table) {
        table_names.push_back(name);
    }
    EXPECT_EQ(table_names, names);

    std::map<Configs::OptType, int> per_type;
    for (const auto& [name, attr] : table) {
        ++per_type[attr.type];
        // which() counts the variant's alternatives from 0 and the enumerators start at 1, so
        // kOptString, 5, must go with alternative 4. Adding a type means extending both in the
        // same order.
        EXPECT_EQ(attr.member.which(), attr.type - 1) << name;
    }
    // The five counts add up to the 384 options, so a new option changes one of these and the
    // total above.
    EXPECT_EQ(per_type[Configs::kOptInt], 178);
    EXPECT_EQ(per_type[Configs::kOptUint], 134);
    EXPECT_EQ(per_type[Configs::kOptFloat], 1);
    EXPECT_EQ(per_type[Configs::kOptBool], 28);
    EXPECT_EQ(per_type[Configs::kOptString], 43);
}

TEST(OptionTable, IsOneTableForEveryInstance) {
    const Configs a("global");
    const Configs b("chunkclient");
    // Comparing addresses shows that the table is shared. Its entries can therefore only hold
    // pointers to members, which need an instance to read a value.
    EXPECT_EQ(&a.ValAttrMap(), &b.ValAttrMap());
}

TEST(OptionTable, MemberPointersReadTheirInstance) {
    Configs global("global");
    global.cm_addr_list = "10.0.0.1:9210,10.0.0.2:9210";
    Configs chunkclient("chunkclient");
    chunkclient.cs_rpc_timeout_ms = 777;

    const Configs::ValAttrs& table = global.ValAttrMap();
    const auto& cm_addr = table.at("cm_addr_list");
    // The same entry is applied to two instances: this one yields the list set above, the other
    // still has its default.
    EXPECT_EQ(global.*boost::get<std::string Configs::*>(cm_addr.member),
              "10.0.0.1:9210,10.0.0.2:9210");
    EXPECT_EQ(chunkclient.*boost::get<std::string Configs::*>(cm_addr.member), "127.0.0.1:9210");
    const auto& cs_timeout = table.at("cs_rpc_timeout_ms");
    EXPECT_EQ(chunkclient.*boost::get<std::int64_t Configs::*>(cs_timeout.member), 777);
    EXPECT_EQ(global.*boost::get<std::int64_t Configs::*>(cs_timeout.member), 5000);

    // The member is a signed 64-bit option, and asking for the unsigned pointer type throws
    // instead of converting.
    EXPECT_THROW(boost::get<std::uint64_t Configs::*>(cs_timeout.member), boost::bad_get);
    EXPECT_EQ(table.count("Timeout_ms"), 0u);
}

TEST(OptionTable, EntryPrintsPresenceTypeAndDescription) {
    const Configs configs("global");
    std::ostringstream out;
    out << configs.ValAttrMap().at("config_file");
    // The fields are the presence flag, the number of the type and the description; 5 is
    // kOptString.
    EXPECT_EQ(out.str(), "1, 5, the path of config file");

    std::ostringstream alpha;
    alpha << std::boolalpha << configs.ValAttrMap().at("cm_rpc_timeout_ms");
    // boolalpha from the caller changes the flag to "true" but leaves the type a number. An empty
    // description still leaves the trailing separator.
    EXPECT_EQ(alpha.str(), "true, 1, ");
}

TEST(OptionTable, TypeNames) {
    EXPECT_EQ(Configs::OptType2Str(Configs::kOptInt), "int");
    EXPECT_EQ(Configs::OptType2Str(Configs::kOptUint), "uint");
    EXPECT_EQ(Configs::OptType2Str(Configs::kOptFloat), "float");
    EXPECT_EQ(Configs::OptType2Str(Configs::kOptBool), "bool");
    EXPECT_EQ(Configs::OptType2Str(Configs::kOptString), "string");
    // 0 and 6 lie just outside the enumerators 1 to 5 on either side.
    EXPECT_EQ(Configs::OptType2Str(static_cast<Configs::OptType>(0)), "unknown");
    EXPECT_EQ(Configs::OptType2Str(static_cast<Configs::OptType>(6)), "unknown");
}

TEST(Configs, DefaultsOfTheOptionsOtherSubsystemsRead) {
    const Configs configs("chunkclient");
    EXPECT_EQ(configs.name, "chunkclient");
    EXPECT_EQ(configs.config_file, "/etc/vorn/vorn.conf");
    EXPECT_EQ(configs.log_config_file, "/etc/vorn/vorn_log.conf");
    EXPECT_EQ(configs.cm_rpc_timeout_ms, 10000);
    EXPECT_EQ(configs.cc_chunk_not_append_timeout, 86400000u);
    EXPECT_TRUE(configs.cc_fc_use_rdma);
    // 2^33, which does not fit in 32 bits, so the member and its default must both be 64 bits
    // wide.
    EXPECT_EQ(configs.cc_rc_mem, 8589934592);
    EXPECT_EQ(configs.mrx_client_use_backgroud_io, true);
    EXPECT_EQ(configs.test_float, 0.0);
}

TEST(Configs, CopiesValuesButNotTheName) {
    Configs source("chunkclient");
    source.test_str = "copied";
    source.test_uint = 42;

    Configs copy(source);
    EXPECT_EQ(copy.name, "");
    EXPECT_EQ(copy.test_str, "copied");
    EXPECT_EQ(copy.test_uint, 42u);
    // Changing the copy in place must not reach the source, so the two may not share string
    // storage.
    copy.test_str[0] = 'C';
    EXPECT_EQ(source.test_str, "copied");

    Configs target("merix_client");
    // Assignment also leaves the name out, but here the target has one and keeps it, whereas a
    // copy-constructed object starts with an empty name.
    target = source;
    EXPECT_EQ(target.name, "merix_client");
    EXPECT_EQ(target.test_str, "copied");
    EXPECT_EQ(target.test_uint, 42u);

    // Resets the option values only; the name is not an option and stays.
    target.SetDefaultVal();
    EXPECT_EQ(target.test_str, "str test");
    EXPECT_EQ(target.test_uint, 0u);
    EXPECT_EQ(target.name, "merix_client");
}

}  // namespace
}  // namespace zumet::vorn::common
