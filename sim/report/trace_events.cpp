/*
 * Converts the recorded trace of a boot sequence into trace-event JSON, with each boot as a
 * process and each processor as a thread identified by its APIC ID. BuildTraceEvents lays the
 * boots one after another on a single time line and gives each its own BootTrack. That object
 * first settles where the boot ends, then makes separate passes over the same trace for spans,
 * interrupt commands and instants, all appending to one shared array. The array is thus ordered by
 * pass, not by time.
 */
#include "sim/report/trace_events.h"

#include <algorithm>
#include <map>
#include <optional>

#include "sim/common/hex.h"
#include "sim/platform/procedure_names.h"
#include "sim/report/status_code_names.h"

namespace sim {

namespace {

using json = nlohmann::json;

// Each operation adds a fixed step to the virtual time, so events within the same virtual
// microsecond are drawn apart when their operation counts differ.
double Ts(const TraceClock& at, double offset) {
  return offset + static_cast<double>(at.virtualUs) + static_cast<double>(at.operations) * kTraceUsPerOperation;
}

// The interrupt command's delivery mode (ICR bits 10:8) and destination
// shorthand (bits 19:18).
uint32_t DeliveryMode(uint32_t icr) { return (icr >> 8) & 7; }
uint32_t Shorthand(uint32_t icr) { return (icr >> 18) & 3; }

// The ICR value 0xC4608 has delivery mode 6 and shorthand 3, so it is named as a start-up IPI with
// vector 8 to all but self. For mode 5, bit 14 (the level) separates INIT from its de-assert.
std::string CommandName(uint32_t icr, uint32_t destination) {
  std::string name;
  switch (DeliveryMode(icr)) {
    case 5: name = (icr & (1u << 14)) ? "INIT" : "INIT de-assert"; break;
    case 6: name = "start-up IPI, vector " + Hex(icr & 0xFF); break;
    case 2: name = "SMI"; break;
    default: name = "IPI, delivery mode " + Hex(DeliveryMode(icr)); break;
  }
  static const char* const kShorthand[] = {nullptr, "self", "all", "all but self"};
  return name + " to " + (Shorthand(icr) == 0 ? "APIC ID " + Hex(destination) : kShorthand[Shorthand(icr)]);
}

// The destination in detail counts only without a shorthand; the shorthands decide from the sender
// alone, and "all" includes the sender.
bool Targets(const TraceEvent& command, uint32_t senderApicId, uint32_t targetApicId) {
  switch (Shorthand(command.value)) {
    case 0: return command.detail == targetApicId;
    case 1: return senderApicId == targetApicId;
    case 2: return true;
    default: return senderApicId != targetApicId;
  }
}

// Keeps references to the result and the event array, so both must outlive it. One object serves
// one boot.
class BootTrack {
 public:
  BootTrack(const SequenceResult& result, size_t bootIndex, double offset, json& events)
      : result_(result), boot_(result.boots[bootIndex]), pid_(bootIndex + 1), offset_(offset), events_(events) {}

  // Returns where the boot ends on the trace's time line.
  double Add() {
    // Operation steps can push an event past the boot's virtual time, so the end is the later of
    // the two. It must be set before the passes run, because Spans closes unfinished work at end_
    // and Instants marks it.
    end_ = offset_ + static_cast<double>(boot_.virtualTimeUs);
    for (const TraceEvent& e : boot_.trace) end_ = std::max(end_, Ts(e.at, offset_));
    Metadata();
    Spans();
    Commands();
    Instants();
    return end_;
  }

 private:
  // Events carry a processor index, the trace an APIC ID; at() throws for an index the machine
  // does not have.
  uint32_t ApicId(uint32_t cpu) const { return result_.machine.processors.at(cpu).apicId; }

  json Event(const char* phase, const std::string& name, const char* category, uint32_t cpu, double ts) const {
    return {{"ph", phase}, {"name", name}, {"cat", category}, {"pid", pid_}, {"tid", ApicId(cpu)}, {"ts", ts}};
  }

  void Slice(const std::string& name, const char* category, uint32_t cpu, double begin, double end, json args) {
    json e = Event("X", name, category, cpu, begin);
    e["dur"] = std::max(0.0, end - begin);
    e["args"] = std::move(args);
    events_.push_back(std::move(e));
  }

  void Metadata() {
    events_.push_back({{"ph", "M"}, {"name", "process_name"}, {"pid", pid_},
                       {"args", {{"name", "boot " + std::to_string(pid_) + ", boot mode " + Hex(boot_.bootMode) + ", " +
                                              BootOutcomeName(boot_.outcome)}}}});
    events_.push_back({{"ph", "M"}, {"name", "process_sort_index"}, {"pid", pid_}, {"args", {{"sort_index", pid_}}}});
    const auto& processors = result_.machine.processors;
    // Holds processor indexes sorted by APIC ID, so a position in it is the row on screen: APIC
    // IDs 4, 0, 2 give the order 1, 2, 0.
    std::vector<uint32_t> order(processors.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return processors[a].apicId < processors[b].apicId; });
    for (uint32_t place = 0; place < order.size(); ++place) {
      const uint32_t cpu = order[place];
      const std::string name =
          "APIC ID " + Hex(processors[cpu].apicId) + (cpu == result_.machine.bspIndex ? " (boot processor)" : "");
      events_.push_back({{"ph", "M"}, {"name", "thread_name"}, {"pid", pid_}, {"tid", ApicId(cpu)}, {"args", {{"name", name}}}});
      events_.push_back({{"ph", "M"}, {"name", "thread_sort_index"}, {"pid", pid_}, {"tid", ApicId(cpu)},
                         {"args", {{"sort_index", place}}}});
    }
  }

  // Procedures (paired by span), stalls and SMM entries (paired per
  // processor, in order). A begin without an end (the boot stopped there)
  // lasts to the end of the boot and says so.
  void Spans() {
    // Ends are collected first so that each begin can look up its own by span, even if it ended on
    // another processor.
    std::map<uint64_t, const TraceEvent*> procedureEnds;
    for (const TraceEvent& e : boot_.trace)
      if (e.kind == TraceKind::ProcedureEnd) procedureEnds[e.span] = &e;
    // The key includes the kind, so a stall inside SMM does not close the SMM span around it. Each
    // processor has one open begin per kind.
    std::map<std::pair<uint32_t, TraceKind>, const TraceEvent*> open;
    for (const TraceEvent& e : boot_.trace) {
      const double at = Ts(e.at, offset_);
      json args = {{"virtualTimeUs", e.at.virtualUs}};
      switch (e.kind) {
        case TraceKind::ProcedureBegin: {
          auto it = procedureEnds.find(e.span);
          std::string name = ProcedureName(e.value);
          args["address"] = Hex(e.value);
          double end = end_;
          if (it == procedureEnds.end()) {
            args["unfinished"] = true;
            name += " (had not returned)";
          } else {
            end = Ts(it->second->at, offset_);
            if (it->second->detail != 0) {
              args["abandoned"] = true;
              name += " (abandoned)";
            }
            // A BSP switch: the thread of control came back as the other processor.
            if (it->second->cpu != e.cpu) args["endedOnApicId"] = Hex(ApicId(it->second->cpu));
          }
          Slice(name, "procedure", e.cpu, at, end, args);
          break;
        }
        case TraceKind::StallBegin:
        case TraceKind::SmmEnter:
          open[{e.cpu, e.kind}] = &e;
          break;
        case TraceKind::StallEnd:
        case TraceKind::SmmLeave: {
          const TraceKind beginKind = e.kind == TraceKind::StallEnd ? TraceKind::StallBegin : TraceKind::SmmEnter;
          auto it = open.find({e.cpu, beginKind});
          // An end whose begin was not recorded has no start to draw from and is dropped.
          if (it == open.end()) break;
          CloseSpan(*it->second, at);
          open.erase(it);
          break;
        }
        default:
          break;
      }
    }
    for (const auto& [key, begin] : open) CloseSpan(*begin, end_, true);
  }

  // The begin event's value is the length of a stall or the SMBASE of an SMM entry, so only these
  // two kinds may be passed in.
  void CloseSpan(const TraceEvent& begin, double end, bool unfinished = false) {
    json args = {{"virtualTimeUs", begin.at.virtualUs}};
    if (unfinished) args["unfinished"] = true;
    std::string name = begin.kind == TraceKind::StallBegin ? "Stall " + std::to_string(begin.value) + " us"
                                                           : "SMM (SMBASE " + Hex(begin.value) + ")";
    if (unfinished) name += " (had not returned)";
    Slice(name, begin.kind == TraceKind::StallBegin ? "wait" : "smm", begin.cpu, Ts(begin.at, offset_), end, args);
  }

  // Interrupt commands on the sender's track, start-ups on the target's,
  // and an arrow from the start-up IPI or SMI to the start-up or SMM entry
  // it caused: the latest such command before it that names the target.
  void Commands() {
    // Commands and start-ups have no duration of their own; one operation's width makes them
    // slices that an arrow can attach to.
    const double tick = kTraceUsPerOperation;
    std::vector<const TraceEvent*> commands;
    for (const TraceEvent& e : boot_.trace) {
      const double at = Ts(e.at, offset_);
      if (e.kind == TraceKind::InterruptCommand) {
        commands.push_back(&e);
        Slice(CommandName(e.value, e.detail), "ipi", e.cpu, at, at + tick,
              {{"icr", Hex(e.value)}, {"destination", Hex(e.detail)}, {"virtualTimeUs", e.at.virtualUs}});
      } else if (e.kind == TraceKind::Startup) {
        // The value is a page number: vector 8 starts at 0x8000.
        Slice("start-up at " + Hex(uint64_t{e.value} << 12), "ipi", e.cpu, at, at + tick,
              {{"virtualTimeUs", e.at.virtualUs}});
      }
      if (e.kind != TraceKind::Startup && e.kind != TraceKind::SmmEnter) continue;
      // These are ICR delivery modes: 6 is start-up, 2 is SMI.
      const uint32_t wanted = e.kind == TraceKind::Startup ? 6 : 2;
      // The list holds just the commands seen so far, so walking it backwards finds the latest
      // match. A command stays in the list after a match, because one broadcast can start several
      // processors.
      for (auto c = commands.rbegin(); c != commands.rend(); ++c) {
        if (DeliveryMode((*c)->value) != wanted || !Targets(**c, ApicId((*c)->cpu), ApicId(e.cpu))) continue;
        const char* name = wanted == 6 ? "start-up IPI" : "SMI";
        json from = Event("s", name, "ipi", (*c)->cpu, Ts((*c)->at, offset_));
        json to = Event("f", name, "ipi", e.cpu, at);
        // The third arrow of boot 2 gets the id 2000003; ids stay distinct up to a million arrows
        // per boot.
        from["id"] = to["id"] = pid_ * 1000000 + ++flows_;  // unique across the boots
        // Binds the arrow's head to the slice enclosing that time instead of the next one to
        // begin.
        to["bp"] = "e";
        events_.push_back(from);
        events_.push_back(to);
        break;
      }
    }
  }

  void Instants() {
    for (const TraceEvent& e : boot_.trace) {
      const double at = Ts(e.at, offset_);
      if (e.kind == TraceKind::StatusCode) {
        json i = Event("i", StatusCodeMeaning(e.detail, e.value), "status code", e.cpu, at);
        // Scope "t" keeps the mark on its processor's track; the "g" used for resets and the
        // boot's end draws it across the whole trace.
        i["s"] = "t";
        i["args"] = {{"type", Hex(e.detail)}, {"value", Hex(e.value)}, {"virtualTimeUs", e.at.virtualUs}};
        events_.push_back(i);
      } else if (e.kind == TraceKind::Reset) {
        json i = Event("i", "reset: " + Hex(e.value) + " to port 0xcf9" + (e.detail ? " (the board ignores it)" : ""),
                       "reset", e.cpu, at);
        i["s"] = "g";
        events_.push_back(i);
      }
    }
    // Added after the loop, so even a boot with an empty trace shows its outcome.
    json end = Event("i", std::string("boot ends: ") + BootOutcomeName(boot_.outcome), "boot",
                     result_.machine.bspIndex, end_);
    end["s"] = "g";
    events_.push_back(end);
  }

  const SequenceResult& result_;
  const BootRecord& boot_;
  size_t pid_;
  double offset_;
  json& events_;
  double end_ = 0;
  uint64_t flows_ = 0;
};

}  // namespace

json BuildTraceEvents(const SequenceResult& result) {
  json events = json::array();
  double offset = 0;
  // Boots follow each other on one time line, a gap between them.
  constexpr double kGapUs = 100;
  // Add returns an absolute time, not a duration, so the offsets build up: a first boot ending at
  // 500 puts the second at 600.
  for (size_t i = 0; i < result.boots.size(); ++i) offset = BootTrack(result, i, offset, events).Add() + kGapUs;
  return {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
}

}  // namespace sim
