// Group definitions and group files at facility sizes: defining groups, loading a group file of
// many groups (each definition checks the name against every earlier one), writing one.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "benchReport.h"
#include "zelkXML.h"

namespace {

// Builds n names that carry the group number, so no member repeats in another group: group 3 with
// n = 2 gives S3:DEV0:VAL and S3:DEV1:VAL.
std::vector<std::string> memberNames(int group, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) {
        v.push_back("S" + std::to_string(group) + ":DEV" + std::to_string(i) + ":VAL");
    }
    return v;
}

// Defines G0 up to G(groups-1) on top of whatever PVGroupV already holds, so callers clear that
// shared list first.
void defineGroups(ZELKXMLFiles& z, int groups, int members) {
    for (int g = 0; g < groups; ++g) {
        z.groupDefine(("G" + std::to_string(g)).c_str(), memberNames(g, members));
    }
}

// The summary label in main spells out this 10, so change both together.
const int kMembers = 10;

void BM_GroupDefine(benchmark::State& state) {
    ZELKXMLFiles z;
    const int groups = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Each pass must start from an empty list, or it would define names left by the previous
        // pass. The clear and the building of the name strings count in the measured time.
        PVGroupV.clear();
        defineGroups(z, groups, kMembers);
    }
    PVGroupV.clear();
    // Counts groups rather than passes, so the reported rate is groups per second.
    state.SetItemsProcessed(state.iterations() * groups);
}
BENCHMARK(BM_GroupDefine)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

/// A group file of `groups` groups written once per process into a scratch directory.
std::string groupFile(int groups) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("pelmo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string name = "groups" + std::to_string(groups) + ".xml";
    const std::string path = (dir / name).string();
    // The benchmark function can be entered several times while the iteration count is being
    // settled; later entries reuse the file.
    if (!std::filesystem::exists(path)) {
        ZELKXMLFiles z;
        PVGroupV.clear();
        defineGroups(z, groups, kMembers);
        z.openGroupXMLFile(path);
        for (int g = 0; g < groups; ++g) {
            z.group2XML(("G" + std::to_string(g)).c_str(), path);
        }
        z.closeGroupXMLFile(path);
        PVGroupV.clear();
    }
    ::setenv(ZELK_XML_PATH_VARIABLE, dir.string().c_str(), 1);  // found through the directory: quiet
    // The bare name, not the path: the directory travels in the environment variable set just
    // above.
    return name;
}

void BM_GroupFileLoad(benchmark::State& state) {
    ZELKXMLFiles z;
    const int groups = static_cast<int>(state.range(0));
    const std::string name = groupFile(groups);
    for (auto _ : state) {
        PVGroupV.clear();
        // Success needs both the return value 1 and exactly the expected number of groups, so a
        // partial load is not timed as a full one.
        if (z.loadGroupsFromXML(name.c_str()) != 1 || PVGroupV.size() != static_cast<std::size_t>(groups)) {
            state.SkipWithError("load failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    PVGroupV.clear();
    state.SetItemsProcessed(state.iterations() * groups);
}
BENCHMARK(BM_GroupFileLoad)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_GroupFileWrite(benchmark::State& state) {
    ZELKXMLFiles z;
    const int groups = static_cast<int>(state.range(0));
    PVGroupV.clear();
    // Defined once before the loop, so only opening, writing and closing are timed.
    defineGroups(z, groups, kMembers);
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("pelmo-bench-write-" + std::to_string(::getpid()) + ".xml")).string();
    for (auto _ : state) {
        z.openGroupXMLFile(path);
        for (int g = 0; g < groups; ++g) {
            z.group2XML(("G" + std::to_string(g)).c_str(), path);
        }
        z.closeGroupXMLFile(path);
    }
    std::filesystem::remove(path);
    PVGroupV.clear();
    state.SetItemsProcessed(state.iterations() * groups);
}
BENCHMARK(BM_GroupFileWrite)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchSupport::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // No raw counterpart: the library's time alone.
    const std::pair<const char*, const char*> rows[] = {
        {"BM_GroupDefine/1000", "define 1000 groups of 10 members"},
        {"BM_GroupFileLoad/1000", "load a group file of 1000 groups"},
        {"BM_GroupFileWrite/1000", "write a group file of 1000 groups"},
    };
    for (const auto& row : rows) {
        // Rows are looked up by function name and argument, so they must match the registrations
        // above. A benchmark that was filtered out yields null and gets no row.
        if (const benchSupport::Reporter::Figures* f = reporter.find(row.first)) {
            benchSupport::summaryRow({row.second, benchSupport::duration(f->wall), "", "", "1 run", "", ""});
        }
    }
    benchmark::Shutdown();
    return 0;
}
