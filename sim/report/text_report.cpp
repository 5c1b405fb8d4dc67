/*
 * Renders the JSON report as plain text: the machine, then one block per boot, then a verdict on
 * the whole sequence. RenderTextReport owns one string stream and hands it down to the helpers, so
 * the order of the statements is the layout of the text. Most values are expected as strings that
 * are already formatted; the code here mainly picks the wording for null, empty and boolean
 * fields. Fields are looked up with operator[] on const JSON, so a key must be present even where
 * its value may be null.
 */
#include <sstream>

#include "sim/report/io_apic_lines.h"
#include "sim/report/report.h"

namespace sim {

namespace {

using nlohmann::json;

// Compares the text, not a number, so only the exact spelling "0x11" counts as S3 resume; each
// other mode prints as normal with its value in brackets.
std::string BootModeName(const std::string& hex) {
  if (hex == "0x11") return "S3 resume (0x11)";
  return "normal (" + hex + ")";
}

// For fields that may be null. A value that is neither null nor a string, such as a bare number,
// makes get throw a type error.
std::string Str(const json& value) { return value.is_null() ? std::string("none") : value.get<std::string>(); }

// One line per CPU_INFO_RECORD: the processor number is its place in the HOB.
void CpuInfoRecords(std::ostringstream& out, const json& records) {
  // Each field goes through Str, so a null one prints as "none" and the line keeps its shape.
  for (size_t n = 0; n < records.size(); ++n) {
    const json& r = records[n];
    out << "      processor " << n << ": present " << Str(r["present"]) << ", signature " << Str(r["signature"])
        << " (stepping " << Str(r["stepping"]) << "), features " << Str(r["featureFlags"]) << ", BIST "
        << Str(r["bist"]) << ", APIC ID " << Str(r["apicId"]) << " version " << Str(r["apicVersion"])
        << ", P-state control " << Str(r["pStateControl"]) << ", ratios max non-turbo "
        << Str(r["maxNonTurboRatio"]) << " min " << Str(r["minRatio"]) << " step " << Str(r["ratioStep"])
        << ", reserved " << Str(r["reserved01"]) << " " << Str(r["reserved1C"]) << " " << Str(r["reserved1D"]) << "\n";
  }
}

// Walks whatever keys the decoder produced, so a new string or array of strings appears in the
// text without a change here. Two keys are held back: kind, which Boot has already put on the
// HOB's heading line, and records, whose elements are objects that Str cannot convert.
void DecodedHob(std::ostringstream& out, const json& decoded) {
  for (auto it = decoded.begin(); it != decoded.end(); ++it) {
    if (it.key() == "kind" || it.key() == "records") continue;
    out << "      " << it.key() << " =";
    // An array goes on one line with a space before each element; an empty one leaves just "name
    // =".
    if (it.value().is_array()) {
      for (const json& word : it.value()) out << " " << Str(word);
    } else {
      out << " " << Str(it.value());
    }
    out << "\n";
  }
  // Only some decoders supply records, so the key is tested before operator[] touches it.
  if (decoded.contains("records")) {
    out << "      records (" << decoded["records"].size() << "):\n";
    CpuInfoRecords(out, decoded["records"]);
  }
}

// Prints in three stages, and each early return guards the fields after it: a null PPI has no
// fields at all, and an unreadable one needs only its address, descriptor fields and install
// count.
void CpuPrivatePpi(std::ostringstream& out, const json& ppi) {
  out << "\nCPU private PPI: ";
  if (ppi.is_null()) {
    out << "not installed\n";
    return;
  }
  out << "at " << Str(ppi["address"]) << " (descriptor at " << Str(ppi["descriptorAddress"]) << ", flags "
      << Str(ppi["descriptorFlags"]) << ", installed " << Str(ppi["installed"]) << " time(s))\n";
  // From here on the values come from the PPI's own bytes, so they are printed only when those
  // bytes could be read.
  if (!ppi["readable"].get<bool>()) {
    out << "  its bytes lie outside the pool, pages and HOBs the foundation handed out\n";
    return;
  }
  out << "  MP context " << Str(ppi["mpContext"]) << ", policy " << Str(ppi["policy"]) << ", S3 resume data "
      << Str(ppi["s3ResumeData"]) << ", wait each " << Str(ppi["waitEach"]) << "\n  CPU_INFO_HOB "
      << Str(ppi["cpuInfoHob"])
      << (ppi["pointsToCpuInfoHob"].get<bool>() ? " (the HOB list's)" : " (NOT the HOB list's CPU_INFO_HOB)") << "\n";
}

// Hex bytes in rows of 16, with offsets.
void Dump(std::ostringstream& out, const std::string& hex, const std::string& indent) {
  // Two digits make a byte, so the string must be bare hex without a prefix or separators. For
  // example, 40 digits are 20 bytes: a full row at 0000 and a row of four at 0010. An empty string
  // prints nothing.
  size_t bytes = hex.size() / 2;
  for (size_t row = 0; row < bytes; row += 16) {
    // The offset has at least four digits and grows wider past ffff; snprintf keeps it within the
    // buffer.
    char offset[16];
    std::snprintf(offset, sizeof(offset), "%04zx:", row);
    out << indent << offset;
    for (size_t i = row; i < bytes && i < row + 16; ++i) out << ' ' << hex.substr(i * 2, 2);
    out << '\n';
  }
}

// Writes one boot, from its heading to the chipset line. n counts from 0 while the heading counts
// from 1. An empty or null section either says so in a word or is left out with its heading,
// depending on the section.
void Boot(std::ostringstream& out, const json& b, size_t n) {
  out << "=== Boot " << n + 1 << ": " << BootModeName(b["bootMode"]) << " — " << b["outcome"].get<std::string>()
      << (b["clean"].get<bool>() ? ", clean" : ", NOT CLEAN") << " ===\n";
  // entryStatus is read only when the entry returned, because the conditional evaluates just the
  // chosen arm; otherwise it may be null.
  out << "entry " << (b["entryReturned"].get<bool>() ? "returned " + b["entryStatus"].get<std::string>() : "did not return")
      << "; End of PEI " << (b["endOfPeiInstalled"].get<bool>() ? "installed" : "not reached") << "; virtual time "
      << b["virtualTimeUs"].get<std::string>() << " us\n";
  const json& aps = b["apsParked"];
  // The short form needs only the parked count; the long form also names each processor that is
  // not parked, with what it was doing instead.
  if (aps["everyApParked"].get<bool>()) {
    out << "APs: every AP parked (" << Str(aps["parked"]) << ")\n";
  } else {
    out << "APs: " << Str(aps["parked"]) << " of " << Str(aps["aps"]) << " parked; not parked:";
    for (const json& p : aps["notParked"]) out << " APIC ID " << Str(p["apicId"]) << " (" << Str(p["activity"]) << ")";
    out << "\n";
  }
  out << "SMRAM: " << Str(b["smm"]["smramBase"]) << ", " << Str(b["smm"]["smramSize"]) << " bytes\n";
  const json& s3 = b["s3Resume"];
  // Either half is enough for the line, so a variable without a table, or a table without a
  // variable, still shows. With both null the line is left out.
  if (!s3["variable"].is_null() || !s3["table"].is_null()) {
    out << "S3 resume: CpuS3Resume " << (s3["variable"].is_null() ? std::string("absent") : Str(s3["variable"]));
    if (!s3["table"].is_null())
      out << "; saved MTRR table at " << Str(s3["table"]["address"]) << " (" << Str(s3["table"]["source"]) << ", "
          << s3["table"]["entries"].size() << " entries)";
    out << "\n";
  }
  // Only SMIs that were not taken are listed here, with their fate; SMM entries appear under their
  // processor further down.
  for (const json& r : b["smm"]["smis"])
    if (!r["taken"].get<bool>())
      out << "SMI from APIC ID " << Str(r["senderApicId"]) << " to APIC ID " << Str(r["targetApicId"]) << " at "
          << Str(r["sentUs"]) << " us: " << Str(r["fate"]) << "\n";
  if (!b["diagnosis"].is_null()) out << "\nDiagnosis:\n" << b["diagnosis"].get<std::string>() << "\n";

  out << "\nStatus codes (" << b["statusCodes"].size() << "):\n";
  for (const json& c : b["statusCodes"]) {
    out << "  type " << c["type"].get<std::string>() << " value " << c["value"].get<std::string>() << " instance "
        << c["instance"].get<std::string>() << "  " << c["meaning"].get<std::string>() << "\n";
    // A missing key and a null differ here: without the key the code gets no BIST line, while null
    // means its extended data could not be read as a self-test record.
    if (c.contains("bist"))
      out << "      " << (c["bist"].is_null() ? std::string("extended data is no well-formed self-test record")
                                              : "BIST " + c["bist"].get<std::string>())
          << "\n";
    // Extended data is optional; the raw bytes follow the BIST line, so the decoded value can be
    // checked against them.
    if (!c["data"].is_null()) Dump(out, c["data"], "      ");
  }

  out << "\nHOBs (" << b["hobs"].size() << "):\n";
  for (const json& h : b["hobs"]) {
    out << "  " << h["address"].get<std::string>() << " type " << h["type"].get<std::string>() << " length "
        << h["length"].get<std::string>() << "  " << h["decoded"]["kind"].get<std::string>();
    if (!h["guid"].is_null()) out << " " << h["guid"].get<std::string>();
    out << "\n";
    // Decoded fields come before the raw bytes of the same HOB. DecodedHob leaves out kind because
    // the heading above already ends with it.
    DecodedHob(out, h["decoded"]);
    Dump(out, h["bytes"], "      ");
  }
  CpuPrivatePpi(out, b["cpuPrivatePpi"]);

  out << "\nProcessors (" << b["processors"].size() << "):\n";
  for (const json& p : b["processors"]) {
    // A processor without a number prints as "#-", so the APIC ID is what identifies the entry.
    // BSP and booted are separate flags and can fall on different processors.
    out << "  #" << (p["number"].is_null() ? std::string("-") : p["number"].get<std::string>()) << " APIC ID "
        << p["apicId"].get<std::string>() << (p["bsp"].get<bool>() ? " BSP" : "")
        << (p["bootProcessor"].get<bool>() ? " (booted)" : "") << ", " << p["activity"].get<std::string>()
        << ", interrupts " << (p["interruptFlag"].get<bool>() ? "on" : "off") << (p["x2apic"].get<bool>() ? ", x2APIC" : "")
        << "\n      stack top " << p["stackTop"].get<std::string>()
        << (p["apStackDeepest"].is_null() ? std::string()
                                           : ", deepest stack use " + p["apStackDeepest"].get<std::string>())
        << ", BIST "
        << (p["bist"].is_null() ? std::string("none kept") : p["bist"].get<std::string>()) << ", SVR "
        << p["localApic"]["svr"].get<std::string>() << ", LINT0 " << p["localApic"]["lint0"].get<std::string>()
        << ", LINT1 " << p["localApic"]["lint1"].get<std::string>() << ", CR4 " << p["cr4"].get<std::string>()
        << ", x87 control word " << p["x87ControlWord"].get<std::string>() << "\n      SMBASE " << Str(p["smbase"])
        << (p["smmEntries"].empty() ? ", never in SMM" : "") << "\n";
    // smbaseAfter is used only for an entry that resumed, and fault only for one that did not.
    for (const json& e : p["smmEntries"])
      out << "      SMM entry at " << Str(e["entryPoint"]) << " (SMBASE " << Str(e["smbase"]) << "), "
          << (e["resumed"].get<bool>() ? "RSM left SMBASE " + Str(e["smbaseAfter"]) : "no RSM: " + Str(e["fault"]))
          << ", " << Str(e["instructions"]) << " instructions\n";
    if (p["msrs"].empty()) out << "      wrote no MSR\n";
    // msrs is an object keyed by the MSR's text, and the JSON library keeps such keys in string
    // order: "0x1A0" comes before "0x79".
    for (auto it = p["msrs"].begin(); it != p["msrs"].end(); ++it)
      out << "      MSR " << it.key() << " = " << it.value().get<std::string>() << "\n";
    for (const json& f : p["faults"])
      out << "      FAULT: " << f["access"].get<std::string>() << " of MSR " << f["msr"].get<std::string>() << " ("
          << f["reason"].get<std::string>() << ")\n";
  }
  out << "\nMicrocode per core (revision at reset -> at the end; every write of MSR 0x79):\n";
  for (const json& c : b["microcode"]) {
    // One line per core with the APIC IDs that share it, then one line per load, naming the APIC
    // ID that wrote it.
    out << "  package " << c["package"].get<std::string>() << " core " << c["core"].get<std::string>() << " (APIC ID";
    for (const json& id : c["apicIds"]) out << " " << id.get<std::string>();
    out << "): " << c["revisionBefore"].get<std::string>() << " -> " << c["revisionAfter"].get<std::string>();
    if (c["loads"].empty()) out << ", no load";
    out << "\n";
    for (const json& a : c["loads"])
      out << "      APIC ID " << a["apicId"].get<std::string>() << " wrote " << a["value"].get<std::string>()
          << " (update revision " << a["updateRevision"].get<std::string>() << " at " << a["header"].get<std::string>()
          << "): " << a["outcome"].get<std::string>() << "\n";
  }
  if (!b["disagreements"].empty()) {
    out << "\nRegisters that differ between processors:\n";
    // Each line covers one MSR and groups the processors by value, in the form "A on 0 1; B on
    // 2;".
    for (const json& d : b["disagreements"]) {
      out << "  MSR " << d["msr"].get<std::string>() << " (" << d["scope"].get<std::string>() << " scope):";
      for (const json& v : d["values"]) {
        out << " " << v["value"].get<std::string>() << " on";
        for (const json& id : v["apicIds"]) out << " " << id.get<std::string>();
        out << ";";
      }
      out << "\n";
    }
  }
  const json& map = b["memoryMap"];
  for (const json& g : map["groups"]) {
    // The flag changes only the heading, and the loop still prints each group. An agreed map must
    // therefore hold a single group, or the "every processor" heading would repeat.
    if (map["agreed"].get<bool>()) {
      out << "\nMemory map (every processor):\n";
    } else {
      out << "\nMemory map of APIC ID";
      for (const json& id : g["apicIds"]) out << " " << id.get<std::string>();
      out << ":\n";
    }
    // The end is exclusive, as the closing round bracket shows: a range's end can equal the next
    // one's base.
    for (const json& r : g["ranges"])
      out << "  [" << r["base"].get<std::string>() << ", " << r["end"].get<std::string>() << ")  "
          << r["type"].get<std::string>() << "\n";
  }
  if (!b["faults"].empty()) {
    out << "\nPlatform faults:\n";
    for (const json& f : b["faults"])
      out << "  APIC ID " << f["apicId"].get<std::string>() << ": " << f["kind"].get<std::string>() << " at "
          << f["address"].get<std::string>() << ": " << f["detail"].get<std::string>() << "\n";
  }
  // From here to the chipset line each heading starts with its own newline and leaves its line
  // open, so the entries or "none" can be appended. A new section must do the same or it runs into
  // the line before it.
  out << "\nCMOS written:";
  if (b["cmos"]["written"].empty()) out << " none";
  for (auto it = b["cmos"]["written"].begin(); it != b["cmos"]["written"].end(); ++it)
    out << " [" << it.key() << "] = " << it.value().get<std::string>();
  out << "\nResets:";
  if (b["resets"].empty()) out << " none";
  for (const json& r : b["resets"])
    out << " port " << r["port"].get<std::string>() << " <- " << r["value"].get<std::string>() << " by APIC ID "
        << r["apicId"].get<std::string>() << " at " << r["virtualTimeUs"].get<std::string>() << " us"
        << (r["ignored"].get<bool>() ? " (ignored: this machine's reset control resets nothing)" : "");
  // Left out entirely when nothing was kept, unlike CMOS, resets and I/O APIC, which print "none".
  if (!b["keptAcrossReset"].empty()) {
    out << "\nKept across the reset into the next boot:";
    for (const json& r : b["keptAcrossReset"])
      out << " package " << r["package"].get<std::string>() << " MSR " << r["msr"].get<std::string>() << " = "
          << r["value"].get<std::string>() << ";";
  }
  out << "\nI/O APIC written:";
  // The lines come back already worded; only the indent is added here, and an empty list prints as
  // "none".
  const std::vector<std::string> ioApic = IoApicLines(b["ioApic"]);
  if (ioApic.empty()) out << " none";
  for (const std::string& line : ioApic) out << "\n  " << line;
  out << "\nChipset: PIC mask " << b["chipset"]["picMask"].get<std::string>() << ", SMI control "
      << b["chipset"]["smiControl"].get<std::string>() << "\n\n";
}

}  // namespace

// Needs machine, boots and clean at the top level of the report. A field of the wrong kind throws
// from get, and then no partial text is returned.
std::string RenderTextReport(const nlohmann::json& report) {
  std::ostringstream out;
  const json& m = report["machine"];
  out << "Machine " << m["name"].get<std::string>() << ": " << m["description"].get<std::string>() << "\n";
  out << "  family " << m["family"].get<std::string>() << ", " << m["processors"].get<std::string>()
      << " logical processors\n";
  out << "  flash:";
  if (m["flashVolumes"].empty()) out << " erased (no firmware volume)";
  for (const json& v : m["flashVolumes"])
    out << " volume at " << v["base"].get<std::string>() << " (" << v["bytes"].get<std::string>() << " bytes, "
        << v["source"].get<std::string>() << ");";
  out << "\n\n";
  for (size_t i = 0; i < report["boots"].size(); ++i) Boot(out, report["boots"][i], i);
  // The verdict is the report's own clean field; it is not worked out again from the boots printed
  // above.
  out << (report["clean"].get<bool>() ? "Every boot was clean.\n" : "At least one boot was NOT clean.\n");
  return out.str();
}

}  // namespace sim
