// The boot's timeline (procinit-sim run --trace): a trace in the Trace Event
// Format with one track per processor, every procedure named and ending
// after it begins, and a boot that gets stuck traced up to where it stopped.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "sim/machine/machine_json.h"
#include "sim/machine/presets.h"
#include "sim/platform/boot_runner.h"
#include "sim/report/trace_events.h"

namespace {

using nlohmann::json;

sim::SequenceResult Boot(const std::string& machineJson, int stuckAfterMs = 20000) {
  sim::BootOptions options;
  options.stuckAfter = std::chrono::milliseconds(stuckAfterMs);
  return sim::RunBootSequence(sim::ParseMachineDescription(machineJson), options);
}

constexpr const char* kSixteen =
    R"({"name": "sixteen", "signature": "0x206a7", "topology": {"coresPerPackage": 8, "threadsPerCore": 2}})";

// The format's rules for the events this trace uses.
void ExpectWellFormed(const json& trace) {
  ASSERT_TRUE(trace.contains("traceEvents") && trace["traceEvents"].is_array());
  std::map<uint64_t, int> flows;
  for (const json& e : trace["traceEvents"]) {
    const std::string ph = e.at("ph");
    ASSERT_TRUE(std::set<std::string>({"M", "X", "i", "s", "f"}).count(ph)) << e;
    EXPECT_TRUE(e.at("pid").is_number_integer()) << e;
    EXPECT_TRUE(e.at("name").is_string()) << e;
    if (ph == "M") continue;
    EXPECT_TRUE(e.at("tid").is_number_integer()) << e;
    EXPECT_TRUE(e.at("ts").is_number() && e["ts"].get<double>() >= 0) << e;
    if (ph == "X") {
      EXPECT_GE(e.at("dur").get<double>(), 0) << e;
    }
    if (ph == "i") {
      EXPECT_TRUE(e.at("s") == "t" || e["s"] == "g") << e;
    }
    if (ph == "s") ++flows[e.at("id").get<uint64_t>()];
    if (ph == "f") --flows[e.at("id").get<uint64_t>()];
  }
  for (const auto& [id, open] : flows) EXPECT_EQ(open, 0) << "flow " << id << " has no matching end or start";
}

std::map<uint32_t, std::string> Tracks(const json& trace, int pid) {
  std::map<uint32_t, std::string> tracks;
  for (const json& e : trace["traceEvents"])
    if (e["ph"] == "M" && e["name"] == "thread_name" && e["pid"] == pid) tracks[e["tid"]] = e["args"]["name"];
  return tracks;
}

TEST(BootTrace, ASixteenProcessorBootHasOneTrackPerProcessorWithItsNamedProcedures) {
  const sim::SequenceResult result = Boot(kSixteen);
  ASSERT_EQ(result.boots.size(), 1u);
  const json trace = json::parse(sim::BuildTraceEvents(result).dump());
  ExpectWellFormed(trace);
  std::set<uint32_t> apicIds;
  for (const auto& p : result.machine.processors) apicIds.insert(p.apicId);
  std::set<uint32_t> tracked;
  for (const auto& [tid, name] : Tracks(trace, 1)) tracked.insert(tid);
  EXPECT_EQ(tracked, apicIds);

  // Every procedure is named from the program's symbols (never a bare
  // address), and one every processor runs is on every track.
  std::map<std::string, std::set<uint32_t>> ranOn;
  for (const json& e : trace["traceEvents"])
    if (e["ph"] == "X" && e["cat"] == "procedure") {
      const std::string name = e["name"];
      EXPECT_NE(name.rfind("0x", 0), 0u) << "an unnamed procedure at " << e["args"]["address"];
      ranOn[name].insert(e["tid"].get<uint32_t>());
    }
  EXPECT_EQ(ranOn["ProgramLocalApic"], apicIds);
  EXPECT_EQ(ranOn["ProgramPrefetchers"], apicIds);

  // The BSP's waits and its start-up IPIs, with an arrow to each AP's start-up.
  size_t stalls = 0, startupArrows = 0;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "X" && e["cat"] == "wait" && e["tid"] == result.machine.processors[result.machine.bspIndex].apicId)
      ++stalls;
    if (e["ph"] == "f" && e["name"] == "start-up IPI") ++startupArrows;
  }
  EXPECT_GT(stalls, 0u);
  EXPECT_EQ(startupArrows, apicIds.size() - 1);
}

// In the recorded timeline itself: every end comes after its begin, on the
// trace clock, and every begin of a completed boot ends but the start-up
// procedure, which never returns (the AP's dispatch loop runs inside it).
TEST(BootTrace, EveryProcedureEndsAfterItBegins) {
  const sim::SequenceResult result = Boot(kSixteen);
  const sim::BootRecord& boot = result.boots.at(0);
  std::map<uint64_t, const sim::TraceEvent*> begins;
  for (const sim::TraceEvent& e : boot.trace)
    if (e.kind == sim::TraceKind::ProcedureBegin) begins[e.span] = &e;
  ASSERT_FALSE(begins.empty());
  for (const sim::TraceEvent& e : boot.trace) {
    if (e.kind != sim::TraceKind::ProcedureEnd) continue;
    auto it = begins.find(e.span);
    ASSERT_NE(it, begins.end()) << "an end without its begin";
    EXPECT_GE(e.at.virtualUs, it->second->at.virtualUs);
    EXPECT_GE(e.at.operations, it->second->at.operations);
    EXPECT_EQ(e.value, it->second->value);
    EXPECT_EQ(e.detail, 0u) << "abandoned in a boot that completed";
    begins.erase(it);
  }
  const json trace = sim::BuildTraceEvents(result);
  for (const json& e : trace["traceEvents"])
    if (e["ph"] == "X" && e["cat"] == "procedure" && e["args"].contains("unfinished")) {
      EXPECT_EQ(e["name"], "ApTakeCpuNumber (had not returned)");
    }
}

// A boot that gets stuck still has its trace, up to where it stopped: the
// tracks, the status codes so far, and the end of the boot marked stuck.
TEST(BootTrace, AStuckBootIsTracedUpToWhereItStopped) {
  struct Case {
    std::string name, machine, lastWord;
  };
  std::string noSmi;
  for (const auto& preset : sim::EmbeddedPresets())
    if (std::string(preset.name) == "sig-206a1-1p2c1t") noSmi = preset.json;
  ASSERT_FALSE(noSmi.empty());
  noSmi.insert(noSmi.rfind('}'), R"(, "processorOverrides": [{"apicId": 1, "answersSmi": false}])");
  const Case cases[] = {
      {"an ignored reset",
       R"({"signature": "0x206a7", "topology": {"coresPerPackage": 2}, "resetControl": "ignored",
           "variables": {"Setup": {"patches": {"0x40": "1e"}}}})",
       "reset: 0x6 to port 0xcf9 (the board ignores it)"},
      {"an SMI never taken on an S3 resume", noSmi, "SMI to APIC ID 0x1"},
  };
  for (const Case& c : cases) {
    const sim::SequenceResult result = Boot(c.machine, 300);
    ASSERT_EQ(result.boots.size(), 1u) << c.name;
    ASSERT_EQ(result.boots[0].outcome, sim::BootOutcome::Stuck) << c.name;
    const json trace = json::parse(sim::BuildTraceEvents(result).dump());
    ExpectWellFormed(trace);
    EXPECT_EQ(Tracks(trace, 1).size(), result.machine.processors.size()) << c.name;
    std::set<std::string> names;
    double lastTs = 0, endTs = -1;
    for (const json& e : trace["traceEvents"]) {
      if (e["ph"] == "M") continue;
      names.insert(e["name"]);
      if (e["name"] == "boot ends: stuck") endTs = e["ts"];
      if (e["name"] == c.lastWord) lastTs = e["ts"];
    }
    EXPECT_TRUE(names.count("progress: host processor, initialization begins")) << c.name;
    ASSERT_TRUE(names.count(c.lastWord)) << c.name;
    EXPECT_GE(endTs, lastTs) << c.name;
  }
}

}  // namespace
